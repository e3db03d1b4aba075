#pragma once
// Name forms shared by the rule compiler, the matcher and the site lists.

#include <string_view>

namespace velt::routing::detail {

// The name without all of its trailing dots.
inline std::string_view strip_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace velt::routing::detail
