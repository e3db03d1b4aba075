/*
 * Checks the direct DNS code: building an A query, reading addresses out of a reply, and the
 * built-in resolver list. Replies are put together byte by byte from a header, a question and
 * answer records, then parsed against the query they should answer. Good replies must give their
 * addresses in order, and bad ones an exact error text and kind.
 */
#include <gtest/gtest.h>

#include "velt/tun/gateway_egress.hpp"

namespace velt::tun {
namespace {

using base::Bytes;

// Numbers go out high byte first, so id 0x1234 becomes 0x12, 0x34. Only the low byte of each count
// is written, which limits them to 255. The top bit of flags marks a response.
Bytes header(std::uint16_t id, std::uint8_t flags, std::uint16_t questions, std::uint16_t answers) {
  return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), flags, 0x80, 0,
          static_cast<std::uint8_t>(questions), 0, static_cast<std::uint8_t>(answers), 0, 0, 0, 0};
}

// Takes the left side by value, so shared pieces such as kQuestion stay unchanged as replies are
// joined.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each label follows its length byte and a zero ends the name; then come type 1 (A) and class 1
// (IN).
const Bytes kQuestion = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
// An A record named by a pointer to the question's name.
Bytes a_record(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // 0xC0, 12 points at offset 12, just past the 12-byte header, where the question's name starts.
  // The reply must therefore put the question directly after the header. The TTL bytes 0x0E, 0x10
  // are 3600 seconds, and the data length is 4.
  return {0xC0, 12, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, a, b, c, d};
}
// Type 5 with 6 bytes of data: a length byte, "www" and a two-byte pointer, 1 + 3 + 2.
const Bytes kCname = {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'w', 'w', 'w', 0xC0, 12};

// The query the replies above answer.
Bytes query() { return build_dns_a_query(0x1234, "example.com").value(); }

TEST(DnsA, Answers) {
  // Records that are not a usable A record are passed over without an error, so a lone CNAME gives
  // an empty list. The skipped rows use class 3 and a data length of 5. The question is compared
  // without regard to letter case.
  struct Case {
    const char* name;
    Bytes reply;
    std::vector<const char*> addresses;
  } cases[] = {
      {"two A records", header(0x1234, 0x81, 1, 2) + kQuestion + a_record(192, 0, 2, 7) + a_record(198, 51, 100, 9),
       {"192.0.2.7", "198.51.100.9"}},
      {"CNAME then A", header(0x1234, 0x81, 1, 2) + kQuestion + kCname + a_record(203, 0, 113, 5), {"203.0.113.5"}},
      {"CNAME only", header(0x1234, 0x81, 1, 1) + kQuestion + kCname, {}},
      {"no answers, error code ignored", header(0x1234, 0x83, 1, 0) + kQuestion, {}},
      {"wrong class or length skipped",
       header(0x1234, 0x80, 1, 2) + kQuestion + Bytes{0xC0, 12, 0, 1, 0, 3, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4} +
           Bytes{0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5},
       {}},
      {"uncompressed owner name",
       header(0x1234, 0x80, 1, 1) + kQuestion +
           Bytes{7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 10, 0, 0, 1},
       {"10.0.0.1"}},
      {"question in another letter case",
       header(0x1234, 0x80, 1, 1) + Bytes{7, 'E', 'X', 'A', 'M', 'P', 'L', 'E', 3, 'c', 'O', 'm', 0, 0, 1, 0, 1} +
           a_record(192, 0, 2, 8),
       {"192.0.2.8"}},
  };
  for (const auto& c : cases) {
    auto r = parse_dns_a_answers(c.reply, query());
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    std::vector<std::string> got;
    for (const auto& a : *r) got.push_back(a.to_string());
    EXPECT_EQ(got, std::vector<std::string>(c.addresses.begin(), c.addresses.end())) << c.name;
  }
}

TEST(DnsA, Errors) {
  // A complete reply, cut short by some rows to end inside the header or the record data.
  const Bytes full = header(0x1234, 0x81, 1, 1) + kQuestion + a_record(192, 0, 2, 7);
  // A length byte up to 63 starts a label and one from 192 a pointer, so 64 and 191 are the edges
  // of the invalid range. In "answer missing" the header promises a record that is not there, and
  // the parser fails on reading its name.
  struct Case {
    const char* name;
    Bytes reply;
    const char* error;
  } cases[] = {
      {"empty", {}, "short DNS response"},
      {"eleven bytes", Bytes(full.begin(), full.begin() + 11), "short DNS response"},
      {"other id", header(0x1235, 0x81, 1, 1) + kQuestion + a_record(192, 0, 2, 7), "mismatched DNS response"},
      {"QR clear", header(0x1234, 0x01, 1, 1) + kQuestion + a_record(192, 0, 2, 7), "mismatched DNS response"},
      {"pointer cut", header(0x1234, 0x81, 1, 1) + kQuestion + Bytes{0xC0}, "truncated DNS pointer"},
      {"label 64", header(0x1234, 0x81, 1, 1) + kQuestion + Bytes{64, 'a'}, "invalid DNS label"},
      {"label 191", header(0x1234, 0x81, 1, 1) + kQuestion + Bytes{191, 'a'}, "invalid DNS label"},
      {"name runs off", header(0x1234, 0x81, 1, 1) + kQuestion + Bytes{5, 'a', 'b'}, "truncated DNS name"},
      {"name without end", header(0x1234, 0x81, 1, 1) + kQuestion + Bytes{1, 'a'}, "truncated DNS name"},
      // The reply must carry the query's question, written out.
      {"question cut", header(0x1234, 0x81, 1, 0) + Bytes(kQuestion.begin(), kQuestion.end() - 1),
       "mismatched DNS response"},
      {"question compressed", header(0x1234, 0x81, 1, 1) + Bytes{0xC0, 12, 0, 1, 0, 1} + a_record(192, 0, 2, 7),
       "mismatched DNS response"},
      {"no question", header(0x1234, 0x81, 0, 1) + a_record(192, 0, 2, 7), "mismatched DNS response"},
      {"two questions", header(0x1234, 0x81, 2, 1) + kQuestion + kQuestion + a_record(192, 0, 2, 7),
       "mismatched DNS response"},
      {"other name",
       header(0x1234, 0x81, 1, 1) + Bytes{7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'n', 'e', 't', 0, 0, 1, 0, 1} +
           a_record(192, 0, 2, 7),
       "mismatched DNS response"},
      {"answer missing", header(0x1234, 0x81, 1, 1) + kQuestion, "truncated DNS name"},
      {"answer header cut", header(0x1234, 0x81, 1, 1) + kQuestion + Bytes{0xC0, 12, 0, 1, 0, 1, 0, 0, 0},
       "truncated DNS answer"},
      {"rdata cut", Bytes(full.begin(), full.end() - 1), "truncated DNS rdata"},
  };
  for (const auto& c : cases) {
    // The query carries id 0x1234, which is why a reply with 0x1235 is a mismatch.
    auto r = parse_dns_a_answers(c.reply, query());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
    EXPECT_EQ(r.error().kind(), base::IoErrorKind::InvalidData) << c.name;
  }
}

TEST(DnsA, Query) {
  // Trailing dots are dropped, even two of them, and the letters keep their case. Flag byte 0x01
  // asks for recursion.
  auto q = build_dns_a_query(0xBEEF, "Example.COM..");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(*q, (Bytes{0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'C',
                       'O', 'M', 0, 0, 1, 0, 1}));
  auto utf8 = build_dns_a_query(1, "b\xC3\xBC.de");  // bytes kept as they are
  ASSERT_TRUE(utf8.ok());
  EXPECT_EQ(Bytes(utf8->begin() + 12, utf8->end()), (Bytes{3, 'b', 0xC3, 0xBC, 2, 'd', 'e', 0, 0, 1, 0, 1}));
  // 63 bytes is the longest label allowed; the list below tries 64.
  EXPECT_TRUE(build_dns_a_query(1, std::string(63, 'a') + ".com").ok());
  // An empty label is refused at the start or in the middle, though dots at the end are not. Four
  // labels of 63 make 4 * 64 + 1 = 257 bytes with the closing zero, over the limit of 255.
  for (const std::string& bad : {std::string("a..b"), std::string(""), std::string("."), std::string(".a"),
                                std::string(64, 'a') + ".com",
                                // over 255 bytes with the length bytes
                                std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." +
                                    std::string(63, 'a')}) {
    auto r = build_dns_a_query(1, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().display(), "invalid DNS label");
    // A bad name is the caller's input, hence InvalidInput, where a malformed reply gives
    // InvalidData.
    EXPECT_EQ(r.error().kind(), base::IoErrorKind::InvalidInput);
  }
}

TEST(DnsA, BuiltInResolversAreTwoIpv4OnPort53) {
  const auto& r = builtin_direct_resolvers();
  ASSERT_EQ(r.size(), 2u);
  for (const auto& e : r) {
    EXPECT_TRUE(e.address().is_v4());
    EXPECT_EQ(e.port(), 53);
  }
  // The same address listed twice would leave just one resolver to ask.
  EXPECT_NE(r[0].address(), r[1].address());
}

}  // namespace
}  // namespace velt::tun
