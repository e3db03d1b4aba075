#pragma once
// Line and field splitting for the listings that system programs print.

#include <string>
#include <string_view>
#include <vector>

namespace velt::platform::detail {

// Lines split at line feeds, one carriage return before each removed.
std::vector<std::string_view> listing_lines(std::string_view text);
// Fields split at runs of white space.
std::vector<std::string_view> listing_fields(std::string_view line);

}  // namespace velt::platform::detail
