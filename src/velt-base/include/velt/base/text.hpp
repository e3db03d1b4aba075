#pragma once
// Text helpers shared by the configuration readers, routing and the
// platform parsers: Unicode white-space trimming, ASCII case folding and a
// UTF-8 validator with a position-bearing error.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velt::base {

// True for the 25 code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `s` without leading and trailing Unicode White_Space characters (UTF-8).
// Bytes that do not decode as UTF-8 are never trimmed.
std::string_view trim_white_space(std::string_view s);
// Only the leading White_Space removed.
std::string_view trim_start_white_space(std::string_view s);

std::string ascii_lowercase(std::string_view s);
std::string ascii_uppercase(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Where a byte string stops being valid UTF-8.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence; absent when the input ends in the
  // middle of a sequence that could still have been completed.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of 1 bytes from index 3" or
  // "incomplete utf-8 byte sequence from index 3".
  std::string display() const;
};

std::optional<Utf8Error> validate_utf8(std::string_view s);
inline bool is_valid_utf8(std::string_view s) { return !validate_utf8(s).has_value(); }

// `s` as valid text: each maximal ill-formed sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view s);

// UTF-16 text (Windows' own form of names and arguments) as UTF-8; none when
// it holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view s);
// The same, each unpaired surrogate becoming U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view s);
// The same, each unpaired surrogate encoded as if it were a character
// (three bytes starting 0xED), so that text which was not valid UTF-16 is
// not valid UTF-8 either and nothing is lost.
std::string utf16_to_utf8_generalized(std::u16string_view s);

}  // namespace velt::base
