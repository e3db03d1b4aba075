/*
 * Checks the client side of the DNS wire format: building a query, deciding which names can be
 * asked, and reading a reply against the query it answers. Messages are written as hex strings
 * joined from a header, a question and records, so a row can damage one piece and keep the rest
 * valid. The answer tables go through expect_read, which compares either the error or the
 * addresses in order.
 */
#include "velt/net/dns_wire.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velt::net {
namespace {

using base::Bytes;

// A mistyped digit in a table is reported here with its text; the empty value returned then lets
// the test go on without reading an empty optional.
Bytes hex(std::string_view h) {
  auto b = base::from_hex(h);
  EXPECT_TRUE(b.has_value()) << h;
  return b.value_or(Bytes{});
}

// A refused query becomes a word that cannot be mistaken for hex, so a comparison prints it
// instead of reading an empty optional.
std::string hexof(const std::optional<Bytes>& b) { return b ? base::to_hex(*b) : "refused"; }

// Joins n labels of len letters with dots between them. On the wire each label takes len + 1
// bytes, so labels_of(4, 63) needs 4 * 64 = 256.
std::string labels_of(int n, int len) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "." : "") + std::string(static_cast<std::size_t>(len), 'a');
  return out;
}

// Reads `reply` as the answer to `query`: the addresses (as hex) it must
// give, or the error it must fail with.
void expect_read(const Bytes& query, const Bytes& reply, std::optional<DnsAnswerError> error,
                 const std::vector<std::string>& addresses, const char* what) {
  auto r = read_dns_answer(query, reply);
  if (error) {
    // A fatal assertion leaves this helper and not the calling test, so the table loop still goes
    // on to its next row. It also keeps error() from being read on a success.
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(static_cast<int>(r.error()), static_cast<int>(*error)) << what;
    return;
  }
  ASSERT_TRUE(r.ok()) << what << ": error " << static_cast<int>(r.error());
  std::vector<std::string> got;
  // The generic lambda handles whichever address list the result holds. Items are added in list
  // order, so the comparison also covers order and repeats.
  std::visit(
      [&](const auto& list) {
        for (const auto& a : list) got.push_back(base::to_hex(a));
      },
      *r);
  EXPECT_EQ(got, addresses) << what;
}

TEST(DnsClientWire, QueryEncoding) {
  // The header is the id, flags 0100 (recursion desired) and a question count of 1. Letter case is
  // kept: 56 is a capital V.
  EXPECT_EQ(hexof(encode_dns_query(1, "Vpn.Example", kDnsTypeA)),
            "000101000001000000000000" "0356706e" "074578616d706c65" "00" "0001" "0001");
  EXPECT_EQ(hexof(encode_dns_query(0xBEEF, "b\xC3\xBC.de..", kDnsTypeAaaa)),  // bytes kept as they are
            "beef01000001000000000000" "0362c3bc" "026465" "00" "001c" "0001");
}

// The name rule both the split-DNS server's upstream queries and the direct
// query follow: trailing dots dropped, every other label 1 to 63 bytes, the
// whole at most 255 bytes with the length bytes.
TEST(DnsClientWire, QueryableNames) {
  struct Case {
    std::string name;
    bool queryable;
  };
  const Case cases[] = {
      {"example.com", true},
      {"example.com.", true},
      {"example.com..", true},
      {std::string(63, 'a') + ".example", true},
      {labels_of(3, 63) + "." + std::string(62, 'a'), true},  // 64 * 3 + 63 = 255 bytes
      {std::string(64, 'a') + ".example", false},
      {labels_of(4, 63), false},  // 256 bytes
      {"a..b", false},
      {"a..b.", false},
      {".a", false},
      {"", false},
      {".", false},
      {"..", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryable_name(c.name), c.queryable) << c.name;
    // The encoder must refuse exactly the names the predicate refuses, otherwise a caller that
    // asks first could still be left without a query.
    EXPECT_EQ(encode_dns_query(7, c.name, kDnsTypeA).has_value(), c.queryable) << c.name;
  }
}

// Each rule where the two earlier readers differed, with what the one reader
// takes and what it refuses.
TEST(DnsClientWire, AnswerRules) {
  const Bytes query = *encode_dns_query(0xBEEF, "vpn.example", kDnsTypeA);
  const std::string q = "0376706e076578616d706c650000010001";  // vpn.example A IN
  // The owner name c00c is a compression pointer to offset 12, just past the header, where the
  // question's name starts. Then come type 1, class 1, a TTL of 16, the length 4 and the address.
  const std::string a1 = "c00c00010001000000100004c6336401";    // 198.51.100.1
  struct Case {
    const char* what;
    std::string reply;
    std::optional<DnsAnswerError> error;  // none: taken
    std::vector<std::string> addresses = {};
  };
  // A full header is the id, the flags and four counts. In beef 8180 0001 0001 0000 0000 the top
  // bit of 8180 is QR, and the counts announce one question and one answer. Counts must agree with
  // what follows, so that a row fails for the reason it names.
  const Case cases[] = {
      // The id and QR bit are checked by the reader itself, with the records there.
      {"id and QR right", "beef81800001000100000000" + q + a1, {}, {"c6336401"}},
      {"other id", "beee81800001000100000000" + q + a1, DnsAnswerError::Mismatched},
      {"QR clear", "beef01000001000100000000" + q + a1, DnsAnswerError::Mismatched},
      // The question must be the query's, written out.
      {"question in another letter case", "beef81800001000100000000" "0356504e074578616d706c650000010001" + a1, {},
       {"c6336401"}},
      {"question compressed", "beef81800001000100000000" "c00c00010001" + a1, DnsAnswerError::Mismatched},
      {"question name cut", "beef81800001000000000000" "0376706e07657861", DnsAnswerError::Mismatched},
      {"question type and class cut", "beef81800001000000000000" "0376706e076578616d706c6500000100",
       DnsAnswerError::Mismatched},
      {"no question", "beef81800000000100000000" + a1, DnsAnswerError::Mismatched},
      {"two questions", "beef81800002000100000000" + q + q + a1, DnsAnswerError::Mismatched},
      {"other type", "beef81800001000100000000" "0376706e076578616d706c650000020001" + a1, DnsAnswerError::Mismatched},
      {"other name", "beef81800001000100000000" "0376706f076578616d706c650000010001" + a1, DnsAnswerError::Mismatched},
      // Only records of class IN give addresses.
      {"A record of class CH skipped", "beef81800001000200000000" + q + "c00c00010003000000100004c6336409" + a1, {},
       {"c6336401"}},
      // No records: still the answer to the query only with its question.
      {"no records, the question there", "beef81830001000000000000" + q, {}, {}},
      {"no records, no question", "beef81800000000000000000", DnsAnswerError::Mismatched},
      {"no records, other id", "beee81800001000000000000" + q, DnsAnswerError::Mismatched},
      {"short header", "beef8180", DnsAnswerError::Short},
  };
  for (const auto& c : cases) expect_read(query, hex(c.reply), c.error, c.addresses, c.what);
}

TEST(DnsClientWire, AnswerRecords) {
  const std::string q = "0376706e076578616d706c650000010001";  // vpn.example A IN
  const std::string q6 = "0376706e076578616d706c6500001c0001";
  const std::string a1 = "c00c00010001000000100004c6336401";        // 198.51.100.1
  const std::string a2 = "c00c00010001000000100004c6336402";        // 198.51.100.2
  // The length field says 5, so the reader has to step over five bytes to find the next record;
  // stepping over four would misread everything after it.
  const std::string a_long = "c00c00010001000000100005c633640203";  // an A record of 5 bytes
  // Type 5 with six bytes of data: the label www takes four and the pointer back to the question's
  // name two.
  const std::string cname = "c00c0005000100000010000603777777c00c";
  const std::string aaaa = "c00c001c00010000001000102001" "0db8000000000000000000000001";
  // The owner is spelled out in 13 bytes instead of a two-byte pointer, so the record's fields
  // start at a different distance.
  const std::string plain_owner = "0376706e076578616d706c6500" "00010001000000100004c6336403";
  struct Case {
    const char* what;
    std::string answer;
    std::uint16_t qtype;
    std::optional<DnsAnswerError> error;  // none: taken
    std::vector<std::string> addresses = {};
  };
  // The cuts fall at chosen places. Twenty hex digits of a2 are 10 bytes: the pointer and 8 of the
  // 10 fixed bytes, so the length is missing. Thirty digits of a1 are 15 of its 16 bytes, so just
  // the last address byte is missing. A length byte has top bits 00 and a pointer 11; 0x40 and
  // 0xbf have 01 and 10, which are neither.
  const std::vector<Case> cases = {
      {"two A records", "beef81800001000200000000" + q + a1 + a2, 1, {}, {"c6336401", "c6336402"}},
      {"CNAME then two A", "beef81800001000300000000" + q + cname + a1 + a2, 1, {}, {"c6336401", "c6336402"}},
      {"repeats kept", "beef81800001000200000000" + q + a1 + a1, 1, {}, {"c6336401", "c6336401"}},
      {"only a CNAME", "beef81800001000100000000" + q + cname, 1, {}, {}},
      {"AAAA asked for A", "beef81800001000100000000" + q + aaaa, 1, {}, {}},
      {"A of the wrong length skipped", "beef81800001000200000000" + q + a_long + a2, 1, {}, {"c6336402"}},
      {"uncompressed owner name", "beef81800001000100000000" + q + plain_owner, 1, {}, {"c6336403"}},
      {"AAAA asked", "beef81800001000200000000" + q6 + a1 + aaaa, 28, {}, {"20010db8000000000000000000000001"}},
      {"NXDOMAIN", "beef81830001000000000000" + q, 1, {}, {}},
      {"second record cut short", "beef81800001000200000000" + q + a1 + a2.substr(0, 20), 1,
       DnsAnswerError::TruncatedAnswer},
      {"more records counted than present", "beef81800001000300000000" + q + a1 + a2, 1,
       DnsAnswerError::TruncatedName},
      {"rdata past the end", "beef81800001000100000000" + q + a1.substr(0, 30), 1, DnsAnswerError::TruncatedRdata},
      {"owner label of 0x40", "beef81800001000100000000" + q + "40" + a1, 1, DnsAnswerError::InvalidLabel},
      {"owner label of 0xbf", "beef81800001000100000000" + q + "bf" + a1, 1, DnsAnswerError::InvalidLabel},
      {"owner pointer cut", "beef81800001000100000000" + q + "c0", 1, DnsAnswerError::TruncatedPointer},
      {"owner name runs off", "beef81800001000100000000" + q + "0561", 1, DnsAnswerError::TruncatedName},
  };
  for (const auto& c : cases) {
    // The query is built with the row's own type because the reader compares questions: a reply
    // holding q6 is taken just for a query of type 28.
    expect_read(*encode_dns_query(0xBEEF, "vpn.example", c.qtype), hex(c.answer), c.error, c.addresses, c.what);
  }
}

TEST(DnsClientWire, HeaderRoundTrip) {
  base::ByteWriter w;
  // Twelve different bytes make a swapped field or byte order visible in the output.
  encode_dns_header(DnsHeader{0x0102, 0x0304, 0x0506, 0x0708, 0x090a, 0x0b0c}, w);
  EXPECT_EQ(base::to_hex(w.bytes()), "0102030405060708090a0b0c");
  const auto h = read_dns_header(w.bytes());
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->arcount, 0x0b0c);
  // Eleven bytes are one short of a header.
  EXPECT_FALSE(read_dns_header(hex("0102030405060708090a0b")).has_value());
}

}  // namespace
}  // namespace velt::net
