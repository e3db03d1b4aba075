#include "velt/base/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velt::base {
namespace {

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\r\n\v\fx\x20", "x"},
      {"\xC2\xA0us\xE3\x80\x80", "us"},  // U+00A0 ... U+3000
      {"\xE2\x80\x8A"
       "a\xE2\x80\xA9",
       "a"},  // U+200A, U+2029
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},  // U+200B is not White_Space
      {"\xC2\x85"
       "a\xC2\x85",
       "a"},                           // U+0085
      {"\xFF a \xFF", "\xFF a \xFF"},  // invalid bytes are kept
      {" \xA0", "\xA0"},               // a lone continuation byte
      {"   ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
  }
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lowercase("A.B-\xC3\x84z"), "a.b-\xC3\x84z");
  EXPECT_EQ(ascii_uppercase("us-\xC3\xA4"), "US-\xC3\xA4");
  EXPECT_TRUE(ascii_iequals("Chrome.EXE", "chrome.exe"));
  EXPECT_FALSE(ascii_iequals("chrome", "chrome.exe"));
  EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));
}

TEST(ValidateUtf8, ReportsWhereAndHowTheTextBreaks) {
  struct Case {
    std::string_view in;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"plain ascii", std::nullopt},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xC3(", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    const auto e = validate_utf8(c.in);
    ASSERT_EQ(e.has_value(), c.error.has_value()) << c.in;
    if (e) {
      EXPECT_EQ(e->display(), *c.error);
    }
  }
}

TEST(IsValidUtf8, AcceptsOnlyWellFormedText) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"\xEF\xBB\xBF", true},
      {"\xF4\x8F\xBF\xBF", true},     // U+10FFFF
      {"\xff", false},
      {"\xC3", false},                // truncated
      {"\xE2\x82", false},            // truncated
      {"\xC0\xAF", false},            // overlong
      {"\xE0\x80\xAF", false},        // overlong
      {"\xF0\x80\x80\xAF", false},    // overlong
      {"\xED\xA0\x80", false},        // surrogate
      {"\xF4\x90\x80\x80", false},    // above U+10FFFF
      {"\x80", false},                // lone continuation
      {"a\xC3\x28", false},           // bad continuation
  };
  for (const auto& [text, ok] : rows) EXPECT_EQ(is_valid_utf8(text), ok) << text;
}

TEST(TrimStartWhiteSpace, KeepsTheEnd) {
  EXPECT_EQ(trim_start_white_space("\xE3\x80\x80{ "), "{ ");
  EXPECT_EQ(trim_start_white_space(" \t x \xC2\xA0"), "x \xC2\xA0");
  EXPECT_EQ(trim_start_white_space("\xC2"), "\xC2");  // a broken sequence is never trimmed
}

TEST(Utf8Lossy, ReplacesEachMaximalBadSequenceOnce) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"game.exe", "game.exe"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                 // truncated 3-byte form: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong: two bad bytes
      {"x\xF0\x9F\x98", "x\xEF\xBF\xBD"},             // cut at the end
      {"\xC3\xA9\xED\xA0\x80", "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& [in, out] : rows) {
    EXPECT_EQ(utf8_lossy(in), out) << in;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(in)));
  }
}

TEST(Utf16ToUtf8, ConvertsPairsAndTreatsUnpairedSurrogatesPerForm) {
  struct Row {
    std::u16string in;
    std::optional<std::string> strict;
    std::string lossy;
    std::string generalized;
  };
  const std::vector<Row> rows = {
      {u"", "", "", ""},
      {u"C:\\rules\\Ads.txt", "C:\\rules\\Ads.txt", "C:\\rules\\Ads.txt", "C:\\rules\\Ads.txt"},
      {u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
      // A pair is one character of four bytes.
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      // A lone high surrogate, at the end and before another unit.
      {u"a\xD83D", std::nullopt, "a\xEF\xBF\xBD", "a\xED\xA0\xBD"},
      {u"\xD83Dx", std::nullopt, "\xEF\xBF\xBDx", "\xED\xA0\xBDx"},
      // A lone low surrogate, and a low one before a high one (no pair).
      {u"\xDE00", std::nullopt, "\xEF\xBF\xBD", "\xED\xB8\x80"},
      {u"\xDE00\xD83D", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD", "\xED\xB8\x80\xED\xA0\xBD"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(utf16_to_utf8(row.in), row.strict) << row.lossy;
    EXPECT_EQ(utf16_to_utf8_lossy(row.in), row.lossy);
    EXPECT_EQ(utf16_to_utf8_generalized(row.in), row.generalized) << row.lossy;
    // Only text that was valid UTF-16 comes out as valid UTF-8.
    EXPECT_EQ(is_valid_utf8(row.generalized), row.strict.has_value()) << row.lossy;
  }
}

}  // namespace
}  // namespace velt::base
