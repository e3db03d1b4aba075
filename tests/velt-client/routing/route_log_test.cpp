/*
 * Checks the text side of routing: how the environment switches verbose mode, which lines show in
 * quiet mode, and how a target is printed. VerboseEnv sets the variable for a scope, and each
 * visibility check depends on the one alive at that moment.
 */
#include "velt/client/routing/route_log.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "captured_output.hpp"

#include "velt/net/ip_text.hpp"
#include "verbose_env.hpp"

namespace velt::client {
namespace {

// Matching is case-sensitive: "off" disables, "Off" enables, and so does an empty value. A value
// that is not valid UTF-8 counts as off, even "1\xc3", which starts with a 1.
TEST(RouteLog, VerboseSwitchIsExactAndReadEveryTime) {
  struct Case {
    const char* value;
    bool verbose;
  } cases[] = {{nullptr, false}, {"0", false}, {"false", false}, {"off", false},
               {"1", true},      {"yes", true}, {"FALSE", true},  {"", true}, {"Off", true},
               {"\xff", false}, {"1\xc3", false}, {"\xed\xa0\x80", false}, {"\xc3\xa9", true}};
  // All cases share one process, so an answer cached from the first, unset case would fail at "1".
  for (const auto& c : cases) {
    VerboseEnv env(c.value);
    EXPECT_EQ(verbose_routes_enabled(), c.verbose) << (c.value ? c.value : "(unset)");
  }
}

// Quiet mode keeps direct, block, an actual fallback move and warnings. The " warn:" row has a
// leading space and stays hidden, so the prefix must stand at the very start.
TEST(RouteLog, WhichLinesReachStandardError) {
  struct Case {
    const char* line;
    bool quiet_visible;
  } cases[] = {
      {"route a.test:443 -> direct", true},
      {"route a.test:443 -> block", true},
      {"route a.test:443 -> tunnel(a) [DEGRADED] \xe2\x86\x92 fallback tunnel(b)", true},
      {"warn: rule referenced unknown upstream `x`; using default `a`", true},
      {"route a.test:443 -> tunnel(a)", false},
      {"route a.test:443 -> tunnel(a) [DEGRADED, no fallback configured]", false},
      {"route a.test:443 -> tunnel(a) [PINNED, degraded, fallback suppressed]", false},
      {" warn: not at the start", false},
  };
  {
    // The inner block ends this unset environment before the verbose one below begins.
    VerboseEnv env(nullptr);
    for (const auto& c : cases) EXPECT_EQ(route_line_visible(c.line), c.quiet_visible) << c.line;
  }
  VerboseEnv env("1");
  for (const auto& c : cases) EXPECT_TRUE(route_line_visible(c.line)) << c.line;
  velt::testing::CapturedOutput capture;
  route_log("route x:1 -> tunnel(a)");
  EXPECT_EQ(capture.err(), "route x:1 -> tunnel(a)\n");
}

TEST(FormatTarget, ThreeForms) {
  EXPECT_EQ(format_target(net::TargetAddr::ipv4({10, 0, 0, 1}), 80), "10.0.0.1:80");
  EXPECT_EQ(format_target(net::TargetAddr::from_domain("Example.test"), 443), "Example.test:443");
  EXPECT_EQ(format_target(net::TargetAddr::ipv6(*net::parse_ipv6("2001:db8:0:0:0:0:0:1")), 443), "[2001:db8::1]:443");
}

// Left raw, the newline would start a second log line beginning with "warn:". The whole name is
// quoted and escaped instead, with the port outside the quotes.
TEST(FormatTarget, NamesWithControlCharactersAreEscaped) {
  using namespace std::string_literals;
  EXPECT_EQ(format_target(net::TargetAddr::from_domain("a.test\nwarn: circuit breaker tripped"), 80),
            "\"a.test\\nwarn: circuit breaker tripped\":80");
  // The s suffix keeps the NUL inside the string; a plain literal would end before it.
  EXPECT_EQ(format_target(net::TargetAddr::from_domain("localhost\0"s), 80), "\"localhost\\0\":80");
}

}  // namespace
}  // namespace velt::client
