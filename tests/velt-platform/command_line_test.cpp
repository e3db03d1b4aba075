/*
 * Checks how a command becomes text in three forms: a Windows command line with quoted arguments,
 * a plain joined string, and a PowerShell single-quoted literal. The quoting cases are tables of
 * input and exact expected output.
 */
#include <gtest/gtest.h>

#include "velt/platform/command_runner.hpp"

namespace velt::platform {
namespace {

TEST(WindowsQuoting, Arguments) {
  // An empty argument or one with a blank or tab gets surrounding quotes; a quote alone is only
  // escaped, so x"y stays unwrapped. Backslashes double only before a quote, including the closing
  // one: two at the end of a quoted argument become four.
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"x\"y", "x\\\"y"},
      {"a\\\"b", "a\\\\\\\"b"},  // a\"b: the backslash before the quote is doubled
      {"C:\\dir\\", "C:\\dir\\"},  // unquoted: trailing backslashes stay
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // quoted: trailing backslash doubled
      {"two\\\\ end\\\\", "\"two\\\\ end\\\\\\\\\""},
      {"a\\b c", "\"a\\b c\""},  // backslashes elsewhere stay single
      {"name=\"Tide water\"", "\"name=\\\"Tide water\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_quote_argument(c.arg), c.quoted) << c.arg;
}

TEST(WindowsQuoting, CommandLine) {
  EXPECT_EQ(windows_command_line({"route.exe", {"add", "203.0.113.7", "mask", "255.255.255.255", "192.168.1.1",
                                                "metric", "1"}}),
            "route.exe add 203.0.113.7 mask 255.255.255.255 192.168.1.1 metric 1");
  // The empty last argument must appear as a pair of quotes, or the program would receive one
  // argument fewer.
  EXPECT_EQ(windows_command_line({"netsh.exe", {"interface", "ip", "set", "address", "name=\"My Adapter\"", ""}}),
            "netsh.exe interface ip set address \"name=\\\"My Adapter\\\"\" \"\"");
}

TEST(CommandJoined, UnquotedWithSingleBlanks) {
  EXPECT_EQ((Command{"route.exe", {"delete", "10.1.2.3", "mask", "255.255.255.255", "192.168.1.1"}}.joined()),
            "route.exe delete 10.1.2.3 mask 255.255.255.255 192.168.1.1");
  // The blank inside "a b" looks like a separator and the empty argument leaves just a trailing
  // blank, so this form cannot be split back into arguments.
  EXPECT_EQ((Command{"x", {"a b", ""}}.joined()), "x a b ");
}

TEST(PowerShellQuoting, SingleQuoteCharactersDoubled) {
  // PowerShell also accepts U+2018 to U+201B as single quotes, so each is doubled as itself; left
  // single, one could end the literal early.
  struct Case {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"Tidewater", "'Tidewater'"},
      {"O'Brien", "'O''Brien'"},
      {"", "''"},
      {"a\u2018b", "'a\u2018\u2018b'"},
      {"a\u2019b", "'a\u2019\u2019b'"},
      {"\u201A\u201B", "'\u201A\u201A\u201B\u201B'"},
      {"x\u2019; Remove-Item C:\\ \u2019", "'x\u2019\u2019; Remove-Item C:\\ \u2019\u2019'"},
      {"\u201C\u2017\u201Cq", "'\u201C\u2017\u201Cq'"},  // double quotes and U+2017 are not single quotes
      {"\xE2\x80", "'\xE2\x80'"},                       // a cut sequence stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(powershell_single_quoted(c.text), c.quoted) << c.text;
}

}  // namespace
}  // namespace velt::platform
