/*
 * Checks the IPv4 and IPv6 text parsers and formatters, first with tables and then against the
 * system. The tables cover the two ways of reading IPv4 text and the two ways of writing an IPv6
 * tail. Where the platform has inet_pton and inet_ntop, randomly edited addresses go through both
 * implementations, which must agree on acceptance, on the bytes and on the IPv6 text.
 */
#include "velt/net/ip_text.hpp"

#ifndef _WIN32
#include <arpa/inet.h>
#endif

#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace velt::net {
namespace {

// Each text as both IPv4 forms read it: the strict dotted form of
// configuration and rules, and every numeric form the system resolver reads.
TEST(ParseIpv4, DottedAndNumericNameForms) {
  struct Case {
    const char* text;
    std::optional<Ipv4Octets> dotted;
    std::optional<Ipv4Octets> numeric_name;
  } cases[] = {
      {"10.1.2.3", Ipv4Octets{10, 1, 2, 3}, Ipv4Octets{10, 1, 2, 3}},
      {"0.0.0.0", Ipv4Octets{0, 0, 0, 0}, Ipv4Octets{0, 0, 0, 0}},
      {"127.0.0.2", Ipv4Octets{127, 0, 0, 2}, Ipv4Octets{127, 0, 0, 2}},
      {"255.255.255.255", Ipv4Octets{255, 255, 255, 255}, Ipv4Octets{255, 255, 255, 255}},
      {"2130706434", std::nullopt, Ipv4Octets{127, 0, 0, 2}},
      {"0x7f000002", std::nullopt, Ipv4Octets{127, 0, 0, 2}},
      {"0X7F000002", std::nullopt, Ipv4Octets{127, 0, 0, 2}},
      {"127.2", std::nullopt, Ipv4Octets{127, 0, 0, 2}},
      {"127.0.2", std::nullopt, Ipv4Octets{127, 0, 0, 2}},
      {"10.1.2", std::nullopt, Ipv4Octets{10, 1, 0, 2}},
      {"0177.0.0.2", std::nullopt, Ipv4Octets{127, 0, 0, 2}},
      {"010.1.2.3", std::nullopt, Ipv4Octets{8, 1, 2, 3}},
      {"0x7f.0.0.0x2", std::nullopt, Ipv4Octets{127, 0, 0, 2}},
      {"017700000002", std::nullopt, Ipv4Octets{127, 0, 0, 2}},
      {"10.65535", std::nullopt, Ipv4Octets{10, 0, 255, 255}},
      {"10.1.65535", std::nullopt, Ipv4Octets{10, 1, 255, 255}},
      {"4294967295", std::nullopt, Ipv4Octets{255, 255, 255, 255}},
      {"0", std::nullopt, Ipv4Octets{0, 0, 0, 0}},
      {"00", std::nullopt, Ipv4Octets{0, 0, 0, 0}},
      {"4294967296", std::nullopt, std::nullopt},
      {"1.2.3.256", std::nullopt, std::nullopt},
      {"256.1.1.1", std::nullopt, std::nullopt},
      {"1.2.65536", std::nullopt, std::nullopt},
      {"1.16777216", std::nullopt, std::nullopt},
      {"256.1", std::nullopt, std::nullopt},
      {"08", std::nullopt, std::nullopt},
      {"0x", std::nullopt, std::nullopt},
      {"0xg", std::nullopt, std::nullopt},
      {"1.2.3.4.5", std::nullopt, std::nullopt},
      {"10.1.2.3.4", std::nullopt, std::nullopt},
      {"1.2.3.4.", std::nullopt, std::nullopt},
      {".1.2.3", std::nullopt, std::nullopt},
      {"1..2", std::nullopt, std::nullopt},
      {"1..2.3", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"1.2.3.4 ", std::nullopt, std::nullopt},
      {" 1.2.3.4", std::nullopt, std::nullopt},
      {"1.2.3.+4", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {"::1", std::nullopt, std::nullopt},
      {"1.2.3.4/8", std::nullopt, std::nullopt},
      {"example.test", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The call without a mode must behave as Dotted. Callers that leave the mode out therefore
    // never take a shorthand such as 127.2 for an address.
    EXPECT_EQ(parse_ipv4(c.text), c.dotted) << c.text;
    EXPECT_EQ(parse_ipv4(c.text, Ipv4Text::Dotted), c.dotted) << c.text;
    EXPECT_EQ(parse_ipv4(c.text, Ipv4Text::NumericName), c.numeric_name) << c.text;
  }
}

TEST(ParseIpv6, AcceptsStandardTextForms) {
  Ipv6Octets loop{};
  loop[15] = 1;
  EXPECT_EQ(parse_ipv6("::1"), loop);
  EXPECT_EQ(parse_ipv6("::"), Ipv6Octets{});
  const auto mapped = parse_ipv6("::ffff:1.2.3.4");
  ASSERT_TRUE(mapped);
  // Bytes 10 and 11 hold the ffff marker of a mapped address and the last four hold the dotted
  // part, so byte 15 is the 4.
  EXPECT_EQ((*mapped)[10], 0xff);
  EXPECT_EQ((*mapped)[15], 4);
  for (const char* bad :
       {"", ":::", "1.2.3.4", "[::1]", "fe80::1%eth0", "1:2:3:4:5:6:7:8:9", "12345::"}) {
    EXPECT_FALSE(parse_ipv6(bad).has_value()) << bad;
  }
}

TEST(ParseIpv4, TextWithNulIsRefused) {
  EXPECT_FALSE(parse_ipv4(std::string_view("10.0.0.1\0zz", 11)));
  EXPECT_FALSE(parse_ipv4(std::string_view("10.0.0.1\0zz", 11), Ipv4Text::NumericName));
  EXPECT_FALSE(parse_ipv6(std::string_view("::1\0zz", 6)));
}

// Each address in both forms: the system's (IPv4-compatible addresses end in
// dotted form as well as mapped ones) and the configuration's (mapped only).
TEST(FormatIp, CompressedTextForms) {
  struct Case {
    const char* text;
    // The last 32 bits are written dotted even without the ffff marker: ::ffff:1234 ends in
    // ffff1234, which is 255.255.18.52. ::1 is an exception and stays as it is.
    const char* mapped_and_compatible;
    const char* mapped_only;
  } cases[] = {
      {"::", "::", "::"},
      {"::1", "::1", "::1"},
      {"2001:db8::", "2001:db8::", "2001:db8::"},
      {"2001:db8::1:0:0:1", "2001:db8::1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0:0:1::1", "2001:0:0:1::1", "2001:0:0:1::1"},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3", "::ffff:10.1.2.3"},
      {"::ffff:0.0.0.0", "::ffff:0.0.0.0", "::ffff:0.0.0.0"},
      {"fe80::", "fe80::", "fe80::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1", "2001:db8::1"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", "1:2:3:4:5:6:102:304"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", "1:0:0:2::3"},
      {"::10.1.2.3", "::10.1.2.3", "::a01:203"},
      {"::1:0", "::0.1.0.0", "::1:0"},
      {"::ffff:1234", "::255.255.18.52", "::ffff:1234"},
      {"::1:ffff:1.2.3.4", "::1:ffff:102:304", "::1:ffff:102:304"},
  };
  for (const auto& c : cases) {
    const auto a = parse_ipv6(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(format_ipv6(*a), c.mapped_and_compatible) << c.text;
    // The form named here is also the default, which the comparison with inet_ntop below relies
    // on.
    EXPECT_EQ(format_ipv6(*a, Ipv6Tail::MappedAndCompatible), c.mapped_and_compatible) << c.text;
    EXPECT_EQ(format_ipv6(*a, Ipv6Tail::MappedOnly), c.mapped_only) << c.text;
  }
  EXPECT_EQ(format_ipv4({192, 0, 2, 255}), "192.0.2.255");
}

// The parsers accept exactly the texts the system's inet_pton accepts, and
// the system form is what its inet_ntop writes: texts near valid addresses,
// mutated a few characters at a time. The reference is glibc's pair; the
// Windows one is not it (it takes "::10.0.01.1", for one).
#ifndef _WIN32
TEST(IpText, SameAsTheSystemParserAndFormatter) {
  // A fixed seed makes the sequence the same on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Besides digits and separators the alphabet has characters that are wrong in an address, such
  // as g, % and the space. It has no NUL, so c_str() shows the system the same text as the parser
  // gets.
  const std::string alphabet = "0123456789abcdefABCDEFx:.%g ";
  const char* seeds[] = {"::", "::1", "1:2:3:4:5:6:7:8", "::ffff:1.2.3.4", "1.2.3.4",
                         "1:2:3:4:5:6:1.2.3.4", "fe80::1", "2001:db8::1:0:0:1", "::10.0.0.1",
                         "255.255.255.255", "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"};
  for (int i = 0; i < 100000; ++i) {
    std::string s = seeds[rng() % std::size(seeds)];
    // Zero to three edits, so some seeds are tried unchanged.
    for (unsigned edits = rng() % 4; edits > 0; --edits) {
      // The position may be one past the end, which is valid for an insertion; erasing and
      // replacing test for it and then do nothing. Adding one also avoids a modulo by zero once
      // the edits have emptied the text.
      const std::size_t at = rng() % (s.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: if (at < s.size()) s.erase(at, 1); break;
        case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: if (at < s.size()) s[at] = c;
      }
    }
    Ipv4Octets v4{};
    // inet_pton returns 1 just for text it accepts; 0 and -1 both count as refusal.
    const bool sys_v4 = inet_pton(AF_INET, s.c_str(), v4.data()) == 1;
    const auto ours_v4 = parse_ipv4(s);
    // Fatal, so that the optional is not read below when the two sides disagree.
    ASSERT_EQ(ours_v4.has_value(), sys_v4) << s;
    if (sys_v4) {
      EXPECT_EQ(*ours_v4, v4) << s;
    }
    Ipv6Octets v6{};
    const bool sys_v6 = inet_pton(AF_INET6, s.c_str(), v6.data()) == 1;
    const auto ours_v6 = parse_ipv6(s);
    ASSERT_EQ(ours_v6.has_value(), sys_v6) << s;
    // There are no bytes to compare or print when both sides have refused the text.
    if (!sys_v6) continue;
    EXPECT_EQ(*ours_v6, v6) << s;
    char text[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, v6.data(), text, sizeof text), nullptr);
    EXPECT_EQ(format_ipv6(v6), text) << s;
  }
}
#endif

}  // namespace
}  // namespace velt::net
