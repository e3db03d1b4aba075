/*
 * Checks the DNS message code byte by byte: decode_dns_name on requests written as hex, then the
 * replies that dns_error_reply and synthesize_address_answer build from a request and its decoded
 * question. The small helpers put together headers and names, so each case spells out little more
 * than what it is about. Replies are compared as hex text, which makes a failure readable as a
 * message.
 */
#include "velt/dns/wire.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velt::dns {
namespace {

using net::DnsAddressList;
using net::Ipv4Bytes;
using net::Ipv6Bytes;

using base::Bytes;

// A typing error in a test's hex is reported here, and the test goes on with an empty message.
Bytes hex(std::string_view h) {
  auto b = base::from_hex(h);
  EXPECT_TRUE(b.has_value()) << h;
  return b.value_or(Bytes{});
}

std::string hexof(const Bytes& b) { return base::to_hex(b); }

// A request header with the given id, flags and QDCOUNT.
std::string head(const char* id_flags, int qdcount = 1) {
  // Four digits of QDCOUNT and twelve zeros for the other three counts need 17 characters with the
  // terminator. With the 8 digits of id_flags that makes the 12-byte header.
  char counts[25];
  std::snprintf(counts, sizeof counts, "%04x000000000000", qdcount);
  return std::string(id_flags) + counts;
}

// A name of labels of the given lengths ("a" repeated), in wire form.
std::string labels(const std::vector<int>& lengths) {
  std::string out;
  for (int n : lengths) {
    // Two hex digits and the terminator, so a length must fit in one byte. Limits on names are not
    // checked, which lets a test build one that is too long: {3} gives 0361616100, {63, 63, 63,
    // 63} a name over the limit.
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
    // Counted from the start of the message. For host.example.org the name takes 5 + 8 + 4 + 1 =
    // 18 bytes after the 12-byte header, which gives 30.
    std::size_t qtype_offset = 0;
    std::uint16_t qtype = 0;
  };
  const std::string hdr = head("12340100");
  const std::string max_name = labels({63, 63, 63, 62});  // 64+64+64+63 = 255 bytes
  // 0x40 and 0xbf are the ends of the range of length bytes that are neither a label nor a
  // pointer. The 0xbf message is far shorter than such a label, so the length byte must be judged
  // before the bounds, or the error would be Truncated. The split literal in the Latin-1 case
  // keeps the letter a out of the hex escape before it.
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
      // A failed result has no question to look at.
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
  // The last header digit sets ARCOUNT to 1, for the 11-byte OPT record after the question. A
  // reply must neither copy that record nor keep its count.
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
  const DnsAddressList three = std::vector<Ipv4Bytes>{{198, 18, 0, 2}, {198, 18, 0, 3}, {10, 0, 0, 1}};
  // Flags show what is taken over: 8183 is a response with RD, RA and code 3, while 8085 lacks RD
  // because the request did. Each record names its owner by c00c, a pointer to the question at
  // offset 12. The AAAA case answers a question of type A, so the record type follows the address
  // list, and its large TTL must come out with all 32 bits.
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

}  // namespace
}  // namespace velt::dns
