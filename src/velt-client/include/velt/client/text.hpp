#pragma once
// Text helpers of the configuration layer: UTF-8 validation and the Unicode
// White_Space trim that several configuration rules apply.

#include <string>
#include <string_view>

namespace velt::client {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, no
// code point above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Length in bytes of the Unicode White_Space character at the front of `s`,
// or 0 when `s` does not begin with one. `s` is assumed to be UTF-8.
std::size_t leading_white_space_len(std::string_view s);

std::string_view trim_start_white_space(std::string_view s);
std::string_view trim_end_white_space(std::string_view s);
// Leading and trailing Unicode White_Space removed (not only ASCII blanks).
std::string_view trim_white_space(std::string_view s);

// A..Z to a..z; every other byte unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace velt::client
