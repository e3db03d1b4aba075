/*
 * Checks the text forms of addresses, with and without a port. Accepted text is parsed and printed
 * again, so a row shows both what is read and the form it is normalised to; refused text must give
 * an empty optional.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velt/net/ip_text.hpp"

namespace velt::net {
namespace {

TEST(ParseSocketAddr, AcceptsAndRenders) {
  // IPv6 is printed in lower case without leading zeros, and the longest run of zero groups
  // becomes "::". In 1:0:0:2:0:0:0:3 the run of three wins over the run of two; a single zero
  // group, as in 1:0:2:3:4:5:6:7, stays written out.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"127.0.0.1:1080", "127.0.0.1:1080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"127.0.0.1:01080", "127.0.0.1:1080"},
      {"[::1]:53", "[::1]:53"},
      {"[::]:1", "[::]:1"},
      {"[2001:DB8:0:0:0:0:0:1]:443", "[2001:db8::1]:443"},
      {"[2001:db8:0:1:0:0:0:1]:1", "[2001:db8:0:1::1]:1"},
      {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},
      {"[1:0:2:3:4:5:6:7]:1", "[1:0:2:3:4:5:6:7]:1"},
      {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80"},
      {"[fe80::1%2]:80", "[fe80::1%2]:80"},
      {"[0001:2::]:9", "[1:2::]:9"},
  };
  for (const auto& [text, shown] : rows) {
    const auto a = parse_socket_addr(text);
    ASSERT_TRUE(a.has_value()) << text;
    EXPECT_EQ(a->to_string(), shown) << text;
  }
}

TEST(ParseSocketAddr, Refuses) {
  // A port may have leading zeros but no sign or space, and an octet may have no leading zero.
  // IPv6 needs its brackets, IPv4 must not have them, and a scope has to be a number.
  const std::vector<std::string> rows = {
      "",
      "localhost:1080",
      "127.0.0.1",
      "127.0.0.1:",
      "127.0.0.1:65536",
      "127.0.0.1:+80",
      "127.0.0.1:-1",
      "127.0.0.1:80 ",
      " 127.0.0.1:80",
      "127.0.0.01:80",
      "127.0.0:80",
      "127.0.0.1.1:80",
      "256.0.0.1:80",
      "::1:53",
      "[::1]",
      "[::1]53",
      "[::1:53",
      "[fe80::1%eth0]:80",
      "[fe80::1%]:80",
      "[1:2:3:4:5:6:7:8:9]:1",
      "[1::2::3]:1",
      "[12345::]:1",
      "[1:2:3:4:5:6:7::8]:1",
      "[:1::]:1",
      "[1.2.3.4]:1",
  };
  for (const auto& text : rows) EXPECT_FALSE(parse_socket_addr(text).has_value()) << text;
}

TEST(ParseIpAddr, Table) {
  EXPECT_EQ(parse_ip_addr("127.0.0.53")->to_string(), "127.0.0.53");
  EXPECT_EQ(parse_ip_addr("::1")->to_string(), "::1");
  // A dotted tail is read after any six groups but not printed here: 1.2 becomes 0x0102 and 3.4
  // becomes 0x0304.
  EXPECT_EQ(parse_ip_addr("1:2:3:4:5:6:1.2.3.4")->to_string(), "1:2:3:4:5:6:102:304");
  for (const char* bad : {"localhost", "[::1]", "::1%1", "127.0.0.1 ", "1.2.3", "01.2.3.4", ""}) {
    EXPECT_FALSE(parse_ip_addr(bad).has_value()) << bad;
  }
}

TEST(IpAddr, Loopback) {
  EXPECT_TRUE(parse_ip_addr("127.0.0.1")->is_loopback());
  EXPECT_TRUE(parse_ip_addr("127.255.0.9")->is_loopback());
  EXPECT_TRUE(parse_ip_addr("::1")->is_loopback());
  // The IPv4-mapped form of a loopback address does not count as loopback, so a caller that wants
  // it to must unwrap the address first.
  EXPECT_FALSE(parse_ip_addr("::ffff:127.0.0.1")->is_loopback());
  EXPECT_FALSE(parse_ip_addr("0.0.0.0")->is_loopback());
  EXPECT_FALSE(parse_ip_addr("::")->is_loopback());
  EXPECT_FALSE(parse_ip_addr("128.0.0.1")->is_loopback());
}

}  // namespace
}  // namespace velt::net
