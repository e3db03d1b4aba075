/*
 * Checks, trims, repairs and converts text, with ASCII-only case helpers beside it. Trimming and
 * validation share one strict UTF-8 decoder, and the lossy repair calls the validator again and
 * again, copying each good stretch and stepping past each bad one. UTF-16 input goes through one
 * converter, whose three public wrappers differ only in what they do with an unpaired surrogate.
 */
#include "velt/base/text.hpp"

#include <fmt/format.h>

namespace velt::base {
namespace {

// Decodes the code point that starts at s[i]; returns its length, or 0 when
// the bytes there are not one well-formed UTF-8 sequence.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 could only start overlong forms, and F5 upward would pass U+10FFFF, so those lead
  // bytes are refused along with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 decodes to 0, below its minimum of
  // 0x800; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// Bytes from 0x80 up pass unchanged, so UTF-8 sequences survive and the locale plays no part.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp = 0;
    const std::size_t n = decode_at(s, begin, cp);
    // An ill-formed sequence stops the trim just as a visible character does, so bad bytes are
    // kept.
    if (n == 0 || !is_unicode_white_space(cp)) break;
    begin += n;
  }
  return s.substr(begin);
}

std::string_view trim_white_space(std::string_view s) {
  s = trim_start_white_space(s);
  const std::size_t begin = 0;
  std::size_t end = s.size();
  while (end > begin) {
    // The last code point starts at most 3 bytes before the last byte.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t cp = 0;
    const std::size_t n = decode_at(s, start, cp);
    // The sequence must reach exactly to end, or the tail is ill-formed and stays. With "a"
    // followed by E3 80 80, start steps back two bytes to E3, n is 3, and the ideographic space
    // goes.
    if (n != end - start || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_uppercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string Utf8Error::display() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

// Reports the first fault only; empty input is valid. error_len is the number of bytes to skip,
// and is absent when the input ends inside a sequence that was good so far.
std::optional<Utf8Error> validate_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const std::size_t n = decode_at(s, i, cp);
    if (n != 0) {
      i += n;
      continue;
    }
    // Length of the maximal prefix of a valid sequence that starts here.
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t want = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF)
      want = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF)
      want = 3;
    else if (b0 >= 0xF0 && b0 <= 0xF4)
      want = 4;
    if (want == 0) return Utf8Error{i, 1};
    std::size_t good = 1;
    for (; good < want && i + good < s.size(); ++good) {
      const auto b = static_cast<unsigned char>(s[i + good]);
      bool ok = (b & 0xC0) == 0x80;
      if (good == 1) {
        // Second-byte limits that rule out overlong forms, surrogates and
        // code points past U+10FFFF.
        if (b0 == 0xE0)
          ok = b >= 0xA0 && b <= 0xBF;
        else if (b0 == 0xED)
          ok = b >= 0x80 && b <= 0x9F;
        else if (b0 == 0xF0)
          ok = b >= 0x90 && b <= 0xBF;
        else if (b0 == 0xF4)
          ok = b >= 0x80 && b <= 0x8F;
      }
      // The byte that broke the sequence is not counted, since it may start a good one: E2 82 41
      // reports length 2, and 41 is then read as "A".
      if (!ok) return Utf8Error{i, good};
    }
    return Utf8Error{i, std::nullopt};  // ran out of input mid-sequence
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto bad = validate_utf8(s);
    if (!bad) {
      out.append(s);
      break;
    }
    out.append(s.substr(0, bad->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // A cut-off tail has no error_len, so the whole rest goes and leaves one U+FFFD. Otherwise at
    // least one byte is removed, which makes the loop end.
    s.remove_prefix(bad->valid_up_to + bad->error_len.value_or(s.size() - bad->valid_up_to));
  }
  return out;
}

namespace {

// Does not check `c`: a surrogate is encoded like any other three-byte value, which Unpaired::Keep
// relies on.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

enum class Unpaired { Fail, Replace, Keep };

// Converts `s`; what becomes of an unpaired surrogate is `unpaired`'s choice
// (false: the conversion stopped at one).
bool convert_utf16(std::u16string_view s, std::string& out, Unpaired unpaired) {
  // A starting size, not a bound: one UTF-16 unit can need three bytes.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    char32_t c = u;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Each half gives ten bits: D83D DE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(s[i + 1]) - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      if (unpaired == Unpaired::Fail) return false;
      if (unpaired == Unpaired::Replace) c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return true;
}

}  // namespace

std::optional<std::string> utf16_to_utf8(std::u16string_view s) {
  std::string out;
  if (!convert_utf16(s, out, Unpaired::Fail)) return std::nullopt;
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view s) {
  std::string out;
  convert_utf16(s, out, Unpaired::Replace);
  return out;
}

// The result may not be valid UTF-8: a lone D800 comes out as ED A0 80, which validate_utf8
// refuses.
std::string utf16_to_utf8_generalized(std::u16string_view s) {
  std::string out;
  convert_utf16(s, out, Unpaired::Keep);
  return out;
}

}  // namespace velt::base
