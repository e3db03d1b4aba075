/*
 * Checks the conversion between IP addresses and text: strict parsers for IPv4 and IPv6,
 * formatting that must give back the shortest IPv6 form, and a lenient parser for numeric host
 * names. The same text can be refused by the strict IPv4 parser and accepted by the lenient one.
 */
#include "velt/routing/ip_text.hpp"

#include <gtest/gtest.h>

namespace velt::routing {
namespace {

TEST(ParseIpv4, AcceptsOnlyStrictDottedForm) {
  EXPECT_EQ(parse_ipv4("10.1.2.3"), (Ipv4Octets{10, 1, 2, 3}));
  EXPECT_EQ(parse_ipv4("0.0.0.0"), (Ipv4Octets{0, 0, 0, 0}));
  // 010 is refused because a leading zero is ambiguous; the numeric-name parser further down reads
  // such parts as octal.
  for (const char* bad : {"", "10.1.2", "10.1.2.3.4", "010.1.2.3", "256.1.1.1", "1.2.3.4 ",
                          " 1.2.3.4", "1..2.3", "1.2.3.+4", "::1", "1.2.3.4/8"}) {
    EXPECT_FALSE(parse_ipv4(bad).has_value()) << bad;
  }
}

TEST(ParseIpv6, AcceptsStandardTextForms) {
  Ipv6Octets loop{};
  loop[15] = 1;
  EXPECT_EQ(parse_ipv6("::1"), loop);
  EXPECT_EQ(parse_ipv6("::"), Ipv6Octets{});
  const auto mapped = parse_ipv6("::ffff:1.2.3.4");
  ASSERT_TRUE(mapped);
  EXPECT_EQ((*mapped)[10], 0xff);
  EXPECT_EQ((*mapped)[15], 4);
  for (const char* bad :
       {"", ":::", "1.2.3.4", "[::1]", "fe80::1%eth0", "1:2:3:4:5:6:7:8:9", "12345::"}) {
    EXPECT_FALSE(parse_ipv6(bad).has_value()) << bad;
  }
}

TEST(FormatIp, CompressedTextForms) {
  // These texts are already in shortest form and must survive the round trip. With two zero runs
  // of equal length the first is shortened, as in 2001:db8::1:0:0:1; otherwise the longer one is,
  // as in 2001:0:0:1::1.
  for (const char* text : {"::", "::1", "2001:db8::", "2001:db8::1:0:0:1", "2001:0:0:1::1",
                           "::ffff:10.1.2.3", "fe80::", "1:2:3:4:5:6:7:8"}) {
    const auto a = parse_ipv6(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(format_ipv6(*a), text);
  }
  EXPECT_EQ(format_ipv6(*parse_ipv6("2001:0DB8:0000:0000:0000:0000:0000:0001")), "2001:db8::1");
  EXPECT_EQ(format_ipv4({192, 0, 2, 255}), "192.0.2.255");
}

}  // namespace
}  // namespace velt::routing

namespace velt::routing {
namespace {

TEST(ParseIpv4, TextWithNulIsRefused) {
  // The explicit length carries the view past the NUL: 8 characters, the NUL and zz make 11. A
  // parser that treated the text as a C string would stop early and accept it.
  EXPECT_FALSE(parse_ipv4(std::string_view("10.0.0.1\0zz", 11)));
  EXPECT_FALSE(parse_ipv6(std::string_view("::1\0zz", 6)));
}

// The last part fills all the bytes that are left, so 10.65535 spreads 65535 over three bytes as
// 0, 255, 255. Its limit therefore shrinks with the number of parts: 4294967295, 16777215, 65535,
// then 255. A leading 0x means hexadecimal and a leading zero octal, which makes 08 invalid.
TEST(ParseIpv4NumericName, EveryFormTheSystemResolverReads) {
  struct Case {
    const char* text;
    std::optional<Ipv4Octets> address;
  } cases[] = {
      {"127.0.0.2", Ipv4Octets{127, 0, 0, 2}},
      {"2130706434", Ipv4Octets{127, 0, 0, 2}},
      {"0x7f000002", Ipv4Octets{127, 0, 0, 2}},
      {"0X7F000002", Ipv4Octets{127, 0, 0, 2}},
      {"127.2", Ipv4Octets{127, 0, 0, 2}},
      {"127.0.2", Ipv4Octets{127, 0, 0, 2}},
      {"0177.0.0.2", Ipv4Octets{127, 0, 0, 2}},
      {"0x7f.0.0.0x2", Ipv4Octets{127, 0, 0, 2}},
      {"017700000002", Ipv4Octets{127, 0, 0, 2}},
      {"10.65535", Ipv4Octets{10, 0, 255, 255}},
      {"10.1.65535", Ipv4Octets{10, 1, 255, 255}},
      {"4294967295", Ipv4Octets{255, 255, 255, 255}},
      {"0", Ipv4Octets{0, 0, 0, 0}},
      {"00", Ipv4Octets{0, 0, 0, 0}},
      {"4294967296", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"1.2.65536", std::nullopt},
      {"1.16777216", std::nullopt},
      {"256.1", std::nullopt},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"0xg", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1..2", std::nullopt},
      {"", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"+1", std::nullopt},
      {"example.test", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ipv4_numeric_name(c.text), c.address) << c.text;
}

}  // namespace
}  // namespace velt::routing
