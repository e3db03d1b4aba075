#include "velt/dns/wire.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velt::dns {
namespace {

using base::Bytes;

Bytes hex(std::string_view h) {
  auto b = base::from_hex(h);
  EXPECT_TRUE(b.has_value()) << h;
  return b.value_or(Bytes{});
}

std::string hexof(const Bytes& b) { return base::to_hex(b); }

// A request header with the given id, flags and QDCOUNT.
std::string head(const char* id_flags, int qdcount = 1) {
  char counts[25];
  std::snprintf(counts, sizeof counts, "%04x000000000000", qdcount);
  return std::string(id_flags) + counts;
}

// A name of labels of the given lengths ("a" repeated), in wire form.
std::string labels(const std::vector<int>& lengths) {
  std::string out;
  for (int n : lengths) {
    char len[3];
    std::snprintf(len, sizeof len, "%02x", n);
    out += len;
    for (int i = 0; i < n; ++i) out += "61";
  }
  return out + "00";
}

TEST(DnsWire, DecodesTheQuestion) {
  struct Case {
    const char* what;
    std::string message;
    std::string name;  // empty with `error` set: a failure
    std::optional<DnsNameError> error;
    std::size_t qtype_offset = 0;
    std::uint16_t qtype = 0;
  };
  const std::string hdr = head("12340100");
  const std::string max_name = labels({63, 63, 63, 62});  // 64+64+64+63 = 255 bytes
  const std::vector<Case> cases = {
      {"letters lowercased", hdr + "04486f7374074578616d706c65034f52470000010001", "host.example.org", {}, 30, 1},
      {"Latin-1 byte as UTF-8", hdr + "02e9610000010001", "\xC3\xA9" "a", {}, 16, 1},
      {"dot and control byte kept", hdr + "03612e0a0000100001", "a.\n", {}, 17, 16},
      {"root name", hdr + "0000010001", "", {}, 13, 1},
      {"255 bytes of labels", hdr + max_name + "00010001", std::string(63, 'a') + "." + std::string(63, 'a') + "." +
                                                              std::string(63, 'a') + "." + std::string(62, 'a'),
       {}, 12 + 256, 1},
      {"256 bytes of labels", hdr + labels({63, 63, 63, 63}) + "00010001", "", DnsNameError::NameTooLong},
      {"compression pointer", hdr + "c00c00010001", "", DnsNameError::CompressedName},
      {"pointer after a label", hdr + "0161c00c00010001", "", DnsNameError::CompressedName},
      {"length byte 0x40", hdr + "40" + std::string(128, '6') + "0000010001", "", DnsNameError::LabelTooLong},
      {"length byte 0xbf", hdr + "bf00010001", "", DnsNameError::LabelTooLong},
      {"ends after the zero byte", hdr + "016100", "", DnsNameError::Truncated},
      {"three bytes after the zero byte", hdr + "016100000100", "", DnsNameError::Truncated},
      {"label runs past the end", hdr + "0561626300", "", DnsNameError::Truncated},
      {"no question at all", hdr, "", DnsNameError::Truncated},
      {"short message", "1234", "", DnsNameError::Truncated},
  };
  for (const auto& c : cases) {
    const Bytes m = hex(c.message);
    auto q = decode_dns_name(m);
    if (c.error) {
      ASSERT_FALSE(q.ok()) << c.what;
      EXPECT_EQ(dns_name_error_name(q.error()), dns_name_error_name(*c.error)) << c.what;
      continue;
    }
    ASSERT_TRUE(q.ok()) << c.what << ": " << dns_name_error_name(q.error());
    EXPECT_EQ(q->name, c.name) << c.what;
    EXPECT_EQ(q->question_start, 12u) << c.what;
    EXPECT_EQ(q->qtype_offset, c.qtype_offset) << c.what;
    EXPECT_EQ(q->qtype, c.qtype) << c.what;
    EXPECT_EQ(q->qclass, 1) << c.what;
  }
}

TEST(DnsWire, Replies) {
  const std::string question = "04486f7374074578616d706c65034f52470000010001";  // Host.Example.ORG A IN
  const Bytes with_rd = hex("abcd0100000100000000000" "1" + question + "0000291000000000000000");
  const Bytes without_rd = hex("abcd7e00000100000000000" "0" + question);  // opcode 15, AA, TC set
  auto q1 = decode_dns_name(with_rd);
  auto q2 = decode_dns_name(without_rd);
  ASSERT_TRUE(q1.ok() && q2.ok());

  struct Case {
    const char* what;
    Bytes reply;
    std::string expected;
  };
  const AddressList three = std::vector<Ipv4Bytes>{{198, 18, 0, 2}, {198, 18, 0, 3}, {10, 0, 0, 1}};
  const Case cases[] = {
      {"NXDOMAIN keeps RD, copies the question with its case, drops the additional section",
       dns_error_reply(with_rd, *q1, kRcodeNxDomain), "abcd8183000100000000" "0000" + question},
      {"REFUSED without RD; opcode, AA and TC are not echoed", dns_error_reply(without_rd, *q2, kRcodeRefused),
       "abcd8085000100000000" "0000" + question},
      {"empty answer is NOERROR without records", synthesize_address_answer(with_rd, *q1, std::vector<Ipv4Bytes>{}, 30),
       "abcd8180000100000000" "0000" + question},
      {"three A records", synthesize_address_answer(with_rd, *q1, three, 30),
       "abcd8180000100030000" "0000" + question + "c00c000100010000001e0004c6120002" +
           "c00c000100010000001e0004c6120003" + "c00c000100010000001e00040a000001"},
      {"an AAAA record", synthesize_address_answer(without_rd, *q2,
                                                   std::vector<Ipv6Bytes>{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0,
                                                                           0, 0, 0, 0, 0, 1}},
                                                   0xfffffffe),
       "abcd8080000100010000" "0000" + question + "c00c001c0001fffffffe0010" + "20010db8000000000000000000000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexof(c.reply), c.expected) << c.what;
  // 12 bytes of header, the question, 16 bytes per record.
  EXPECT_EQ(synthesize_address_answer(with_rd, *q1, three, 30).size(), 12 + question.size() / 2 + 3 * 16);
}

TEST(DnsWire, QueryEncoding) {
  EXPECT_EQ(hexof(encode_dns_query(0x1234, "a..b.", kTypeA)),
            "123401000001000000000000" "0161" "0162" "00" "0001" "0001");
  EXPECT_EQ(hexof(encode_dns_query(1, "Vpn.Example", kTypeA)),
            "000101000001000000000000" "0356706e" "074578616d706c65" "00" "0001" "0001");
  EXPECT_EQ(hexof(encode_dns_query(2, ".", kTypeAaaa)), "000201000001000000000000" "00" "001c" "0001");

  EXPECT_TRUE(queryable_name(std::string(63, 'a') + ".example"));
  EXPECT_FALSE(queryable_name(std::string(64, 'a') + ".example"));
  EXPECT_TRUE(queryable_name(std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." +
                             std::string(62, 'a')));
  EXPECT_FALSE(queryable_name(std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." +
                              std::string(63, 'a')));
}

TEST(DnsWire, UpstreamAnswers) {
  const std::string q = "0376706e076578616d706c650000010001";  // vpn.example A IN
  const std::string q6 = "0376706e076578616d706c6500001c0001";
  const std::string a1 = "c00c00010001000000100004c6336401";        // 198.51.100.1
  const std::string a2 = "c00c00010001000000100004c6336402";        // 198.51.100.2
  const std::string a_long = "c00c00010001000000100005c633640203";  // an A record of 5 bytes
  const std::string cname = "c00c0005000100000010000603777777c00c";
  const std::string aaaa = "c00c001c00010000001000102001" "0db8000000000000000000000001";
  const std::string plain_owner = "0376706e076578616d706c6500" "00010001000000100004c6336403";
  struct Case {
    const char* what;
    std::string answer;
    std::uint16_t qtype;
    bool valid;
    std::vector<std::string> addresses;  // hex of each
  };
  const std::vector<Case> cases = {
      {"two A records", "beef81800001000200000000" + q + a1 + a2, 1, true, {"c6336401", "c6336402"}},
      {"CNAME then two A", "beef81800001000300000000" + q + cname + a1 + a2, 1, true, {"c6336401", "c6336402"}},
      {"repeats kept", "beef81800001000200000000" + q + a1 + a1, 1, true, {"c6336401", "c6336401"}},
      {"only a CNAME", "beef81800001000100000000" + q + cname, 1, true, {}},
      {"AAAA asked for A", "beef81800001000100000000" + q + aaaa, 1, true, {}},
      {"A of the wrong length skipped", "beef81800001000200000000" + q + a_long + a2, 1, true, {"c6336402"}},
      {"uncompressed owner name", "beef81800001000100000000" + q + plain_owner, 1, true, {"c6336403"}},
      {"AAAA asked", "beef81800001000200000000" + q6 + a1 + aaaa, 28, true,
       {"20010db8000000000000000000000001"}},
      {"NXDOMAIN", "beef81830001000000000000" + q, 1, true, {}},
      {"no answers needs no question", "beef81800000000000000000", 1, true, {}},
      {"second record cut short", "beef81800001000200000000" + q + a1 + a2.substr(0, 20), 1, false, {}},
      {"more records counted than present", "beef81800001000300000000" + q + a1 + a2, 1, false, {}},
      {"rdata past the end", "beef81800001000100000000" + q + a1.substr(0, 30), 1, false, {}},
      {"owner label of 0x40", "beef81800001000100000000" + q + "40" + a1, 1, false, {}},
      {"question compressed", "beef81800001000100000000" + std::string("c00c00010001") + a1, 1, false, {}},
      {"short header", "beef8180", 1, false, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_upstream_answer(hex(c.answer), c.qtype);
    if (!c.valid) {
      EXPECT_FALSE(r.has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.what;
    std::vector<std::string> got;
    std::visit(
        [&](const auto& list) {
          for (const auto& a : list) got.push_back(base::to_hex(a));
        },
        *r);
    EXPECT_EQ(got, c.addresses) << c.what;
  }
}

TEST(DnsWire, AnswerBelongsToItsQuery) {
  const Bytes query = encode_dns_query(0xBEEF, "vpn.example", kTypeA);
  const std::string q = "0376706e076578616d706c650000010001";
  const std::string a1 = "c00c00010001000000100004c6336401";
  struct Case {
    const char* what;
    std::string answer;
    bool belongs;
  };
  const Case cases[] = {
      {"same id and question", "beef81800001000100000000" + q + a1, true},
      {"question in another letter case", "beef81800001000100000000" "0356504e074578616d706c650000010001" + a1, true},
      {"other id", "beee81800001000100000000" + q + a1, false},
      {"not a response", "beef01000001000100000000" + q + a1, false},
      {"other type", "beef81800001000100000000" "0376706e076578616d706c650000010002" + a1, false},
      {"other name", "beef81800001000100000000" "0376706f076578616d706c650000010001" + a1, false},
      {"no question", "beef81800000000100000000" + a1, false},
      {"two questions", "beef81800002000100000000" + q + q + a1, false},
      {"short header", "beef8180", false},
  };
  for (const auto& c : cases) EXPECT_EQ(answers_query(query, hex(c.answer)), c.belongs) << c.what;
}

TEST(DnsWire, HeaderRoundTrip) {
  base::ByteWriter w;
  encode_dns_header(DnsHeader{0x0102, 0x0304, 0x0506, 0x0708, 0x090a, 0x0b0c}, w);
  EXPECT_EQ(base::to_hex(w.bytes()), "0102030405060708090a0b0c");
  const auto h = read_dns_header(w.bytes());
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->arcount, 0x0b0c);
  EXPECT_FALSE(read_dns_header(hex("0102030405060708090a0b")).has_value());
}

}  // namespace
}  // namespace velt::dns
