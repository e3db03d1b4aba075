/*
 * Checks how CIDR text becomes a network and which addresses that network holds. The first test
 * compares the parsed, masked network as text; the second parses networks and addresses separately
 * and matches them on both sides of a prefix boundary.
 */
#include "velt/net/cidr.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "velt/net/ip_text.hpp"

namespace velt::net {
namespace {

TEST(ParseCidr, NetworkWithHostBitsCleared) {
  struct Case {
    const char* text;
    std::optional<std::string> network;  // "address/prefix", or invalid
  };
  // Bits past the prefix are cleared even inside a byte: with /9 one bit of the second octet
  // stays, so 255 becomes 128, and with /33 the group ffff becomes 8000. A prefix may carry one
  // plus sign or leading zeros, but an octet may not have a leading zero.
  const Case cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"10.255.255.255/9", "10.128.0.0/9"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/+0", "0.0.0.0/0"},
      {"::/0", "::/0"},
      {"2001:db8:ffff::1/33", "2001:db8:8000::/33"},
      {"2001:db8::1/128", "2001:db8::1/128"},
      {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
      {"10.0.0.0/008", "10.0.0.0/8"},
      {"10.0.0.0", std::nullopt},
      {"10.0.0.0/33", std::nullopt},
      {"10.0.0.0/", std::nullopt},
      {"10.0.0.0/-1", std::nullopt},
      {"10.0.0.0/+", std::nullopt},
      {"10.0.0.0/++8", std::nullopt},
      {"10.0.0.0/256", std::nullopt},
      {"10.0.0.0/8/8", std::nullopt},
      {" 10.0.0.0/8", std::nullopt},
      {"10.0.0.0/8 ", std::nullopt},
      {"010.0.0.0/8", std::nullopt},
      {"10.0.0/8", std::nullopt},
      {"::/129", std::nullopt},
      {"[::1]/128", std::nullopt},
      {"example.com/8", std::nullopt},
      {"/8", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = parse_cidr(c.text);
    if (!c.network) {
      EXPECT_FALSE(r) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->address_text() + "/" + std::to_string(r->prefix), *c.network) << c.text;
  }
}

TEST(Cidr, ContainsOnlyItsOwnFamilyAndPrefix) {
  const auto v4 = *parse_cidr("10.128.0.0/9");
  EXPECT_TRUE(v4.contains(*parse_ipv4("10.200.1.1")));
  EXPECT_FALSE(v4.contains(*parse_ipv4("10.127.255.255")));
  EXPECT_FALSE(v4.contains(*parse_ipv6("a80::")));  // same leading bytes, other family
  const auto v6 = *parse_cidr("2001:db8:8000::/33");
  EXPECT_TRUE(v6.contains(*parse_ipv6("2001:db8:ffff::1")));
  EXPECT_FALSE(v6.contains(*parse_ipv6("2001:db8:7fff::1")));
  // These four octets are 20 01 0d b8 in hex, the network's own leading bytes, so the family alone
  // must refuse them.
  EXPECT_FALSE(v6.contains(*parse_ipv4("32.1.13.184")));
  const auto all = *parse_cidr("0.0.0.0/0");
  EXPECT_TRUE(all.contains(*parse_ipv4("255.255.255.255")));
}

}  // namespace
}  // namespace velt::net
