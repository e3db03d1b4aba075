/*
 * Table checks for the text helpers: UTF-8 validation, trimming by the Unicode White_Space
 * property, ASCII lowering and the rendering of floats. Inputs are written as raw bytes so that
 * the expected results don't depend on the source file's encoding.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "config/value.hpp"
#include "velt/client/text.hpp"

namespace velt::client {
namespace {

TEST(Utf8, Validation) {
  // The rows probe both sides of the limits: F4 8F BF BF is the last code point and passes, while
  // F4 90 80 80 is the next one and fails.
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

TEST(WhiteSpace, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t\n\v\f\r x y \r\n"), "x y");
  // White space of two and three bytes stands on both sides, so trimming must step by whole
  // characters from either end.
  EXPECT_EQ(trim_white_space("\xC2\x85\xC2\xA0\xE1\x9A\x80x\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
                             "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80"),
            "x");
  // U+200B (zero width space) and U+FEFF are not White_Space.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_start_white_space("\xE3\x80\x80{ "), "{ ");
  EXPECT_EQ(trim_end_white_space(" }\xC2\xA0"), " }");
  // The length is in bytes, not characters: the single space U+2000 takes three.
  EXPECT_EQ(leading_white_space_len("\xE2\x80\x80x"), 3u);
  EXPECT_EQ(leading_white_space_len("x "), 0u);
}

TEST(WhiteSpace, AsciiLower) {
  // The last two bytes are a capital E with an acute accent, and they stay unchanged because
  // lowering covers ASCII letters alone.
  EXPECT_EQ(ascii_lower("GaME.ExE \xC3\x89"), "game.exe \xC3\x89");
}

TEST(Renderings, FloatsAsTheReaderShowsThem) {
  // Whole numbers gain ".0", negative zero keeps its sign, and very small or large values are
  // written out in full without an exponent.
  const std::vector<std::pair<double, std::string>> rows = {
      {1.5, "1.5"},       {2000, "2000.0"}, {-0.0, "-0.0"},   {1e-7, "0.0000001"},
      {1e20, "100000000000000000000.0"},    {0.1, "0.1"},     {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [d, text] : rows) EXPECT_EQ(config::render_float(d), text);
  EXPECT_EQ(config::render_float(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

}  // namespace
}  // namespace velt::client
