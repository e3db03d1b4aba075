/*
 * Checks that text is valid UTF-8, trims Unicode white space and lower-cases ASCII. The trimming
 * functions share one table of encoded white-space characters and cut off one match at a time
 * until none is left. They return views into the caller's bytes, so those bytes must outlive the
 * result; lower-casing returns a new string.
 */
#include "velt/client/text.hpp"

#include <array>
#include <cstdint>

namespace velt::client {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // C0 and C1 could only start overlong forms, so they end in the rejection below, as does a
    // stray continuation byte.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Since i < n, the subtraction cannot wrap; a sequence cut off by the end of the input is
    // invalid.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // E0 80 80 decodes to 0 and is refused as overlong, ED A0 80 gives the surrogate 0xD800, and
    // F4 90 80 80 gives 0x110000.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

namespace {

// The code points with the White_Space property, in UTF-8.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",      // U+0085
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",  // U+2028
    "\xE2\x80\xA9",  // U+2029
    "\xE2\x80\xAF",  // U+202F
    "\xE2\x81\x9F",  // U+205F
    "\xE3\x80\x80",  // U+3000
};

std::size_t trailing_white_space_len(std::string_view s) {
  for (auto ws : kWhiteSpace) {
    // The size test must come first: on a shorter view the subtraction would wrap and substr would
    // throw.
    if (s.size() >= ws.size() && s.substr(s.size() - ws.size()) == ws) return ws.size();
  }
  return 0;
}

}  // namespace

std::size_t leading_white_space_len(std::string_view s) {
  for (auto ws : kWhiteSpace) {
    // substr stops at the view's end, so a view that is too short just compares unequal.
    if (s.substr(0, ws.size()) == ws) return ws.size();
  }
  return 0;
}

std::string_view trim_start_white_space(std::string_view s) {
  while (std::size_t n = leading_white_space_len(s)) s.remove_prefix(n);
  return s;
}

std::string_view trim_end_white_space(std::string_view s) {
  while (std::size_t n = trailing_white_space_len(s)) s.remove_suffix(n);
  return s;
}

std::string_view trim_white_space(std::string_view s) {
  return trim_end_white_space(trim_start_white_space(s));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace velt::client
