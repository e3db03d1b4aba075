/*
 * Checks the conversions between Asio's address types and the library's own. Text is parsed by
 * Asio, turned into IpAddr and back, and compared with the starting value, so a mixed-up family or
 * a lost byte shows.
 */
#include "velt/net/asio_addr.hpp"

#include <gtest/gtest.h>

namespace velt::net {
namespace {

TEST(AsioAddr, AddressesRoundTripBothFamilies) {
  for (const char* text : {"0.0.0.0", "192.0.2.7", "255.255.255.255", "::", "::1", "2001:db8::5", "::ffff:192.0.2.1"}) {
    SCOPED_TRACE(text);
    const asio::ip::address a = asio::ip::make_address(text);
    const IpAddr ip = from_asio_address(a);
    EXPECT_EQ(ip.is_v4(), a.is_v4());
    EXPECT_EQ(to_asio_address(ip), a);
  }
  // A round trip would still pass if both directions reversed the bytes, so one address is pinned
  // to its octets.
  EXPECT_EQ(from_asio_address(asio::ip::make_address("192.0.2.7")), IpAddr::v4(192, 0, 2, 7));
}

TEST(AsioAddr, SocketAddressKeepsThePortAndTheIpv6ScopeId) {
  const SocketAddr v4 = socket_addr_of(asio::ip::make_address("192.0.2.7"), 8080);
  EXPECT_EQ(v4.to_string(), "192.0.2.7:8080");
  EXPECT_EQ(v4.scope_id, 0u);
  auto v6 = asio::ip::make_address_v6("fe80::1");
  // The scope travels in scope_id and not in ip, which is why ip must still equal an unscoped
  // fe80::1.
  v6.scope_id(3);
  const SocketAddr scoped = socket_addr_of(v6, 53);
  EXPECT_EQ(scoped.scope_id, 3u);
  EXPECT_EQ(scoped.port, 53);
  EXPECT_EQ(scoped.ip, from_asio_address(asio::ip::make_address("fe80::1")));
}

TEST(AsioAddr, Ipv4OfATargetOnlyForIpv4Targets) {
  EXPECT_EQ(ipv4_of(TargetAddr::ipv4({198, 51, 100, 9})), asio::ip::make_address_v4("198.51.100.9"));
  EXPECT_FALSE(ipv4_of(TargetAddr::from_domain("example.com")).has_value());
  EXPECT_FALSE(ipv4_of(TargetAddr::ipv6({0x20, 0x01, 0x0d, 0xb8})).has_value());
}

}  // namespace
}  // namespace velt::net
