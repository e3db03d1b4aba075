/*
 * Checks how a target is shown as text, for IPv4, IPv6 and domain targets.
 */
#include "velt/net/target_addr.hpp"

#include <gtest/gtest.h>

namespace velt::net {
namespace {

TEST(TargetAddr, Display) {
  // Bytes not listed are zero, which gives the run that is printed as "::".
  std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  EXPECT_EQ(TargetAddr::ipv4({10, 0, 0, 1}).display(), "10.0.0.1");
  EXPECT_EQ(TargetAddr::from_domain("example.com").display(), "example.com");
  EXPECT_EQ(TargetAddr::ipv6(v6).display(), "2001:db8::1");
  EXPECT_EQ(TargetAddr::from_domain("a").debug(), "Domain(\"a\")");
}

}  // namespace
}  // namespace velt::net
