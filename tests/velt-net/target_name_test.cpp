/*
 * Checks the screening of a target's name before use: a name with a control character is refused,
 * one that spells an IPv4 address numerically becomes that address, and other names and real
 * addresses come back unchanged.
 */
#include "velt/net/target_name.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velt::net {
namespace {

TEST(ScreenTargetName, ControlCharactersRefusedNumericNamesDecidedAsAddresses) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    // Empty means refused. Otherwise it holds the target to go on with, which for 127.2 is an IPv4
    // target and no longer a domain; rules on addresses can then match it.
    std::optional<TargetAddr> screened;
  } cases[] = {
      {"localhost\0"s, std::nullopt},
      {"local\0host"s, std::nullopt},
      {"a.test\r\ncircuit breaker tripped", std::nullopt},
      {"a.test\n", std::nullopt},
      {"a\tb.test", std::nullopt},
      {"a\x1b[31m.test", std::nullopt},
      {"a\x7f.test", std::nullopt},
      {"a\xc2\x85.test", std::nullopt},  // NEL, a C1 control
      {"127.0.0.2", TargetAddr::ipv4({127, 0, 0, 2})},
      {"2130706434", TargetAddr::ipv4({127, 0, 0, 2})},
      {"0x7f000002", TargetAddr::ipv4({127, 0, 0, 2})},
      {"127.2", TargetAddr::ipv4({127, 0, 0, 2})},
      {"0177.0.0.2", TargetAddr::ipv4({127, 0, 0, 2})},
      {"example.test", TargetAddr::from_domain("example.test")},
      {"b\xc2\xa0.test", TargetAddr::from_domain("b\xc2\xa0.test")},  // no-break space is no control
      {"caf\xc3\xa9.test", TargetAddr::from_domain("caf\xc3\xa9.test")},
      {"1.2.3.4.5", TargetAddr::from_domain("1.2.3.4.5")},
  };
  for (const auto& c : cases) {
    // The debug form is used for the failure message because some names hold control characters.
    EXPECT_EQ(screen_target_name(TargetAddr::from_domain(c.name)), c.screened) << TargetAddr::from_domain(c.name).debug();
  }
  const TargetAddr addresses[] = {TargetAddr::ipv4({10, 0, 0, 1}), TargetAddr::ipv6({})};
  for (const auto& a : addresses) EXPECT_EQ(screen_target_name(a), a) << a.debug();
}

}  // namespace
}  // namespace velt::net
