// DNS messages: requests from local clients of the split-DNS server and
// answers from the upstream servers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "fuzz_check.hpp"
#include "velt/dns/wire.hpp"
#include "velt/net/dns_wire.hpp"

namespace {

using namespace velt::dns;
using velt::net::DnsAddressList;
using velt::net::Ipv4Bytes;
using velt::net::Ipv6Bytes;
using velt::net::kDnsHeaderLen;

bool plain_name(const std::string& name) {
  if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velt::base::ByteSpan input(data, size);

  auto header = velt::net::read_dns_header(input);
  FUZZ_CHECK(header.has_value() == (size >= kDnsHeaderLen));

  // Whatever an upstream sends is read without harm, for both address types:
  // against a fixed query, and against the query for the message's own
  // question (which reaches its records).
  for (std::uint16_t qtype : {std::uint16_t{1}, std::uint16_t{28}}) {
    const auto query = velt::net::encode_dns_query(header ? header->id : 0, "vpn.example", qtype);
    FUZZ_CHECK(query.has_value());
    if (auto list = velt::net::read_dns_answer(*query, input)) {
      FUZZ_CHECK(qtype == 1 ? std::holds_alternative<std::vector<Ipv4Bytes>>(*list)
                            : std::holds_alternative<std::vector<Ipv6Bytes>>(*list));
    }
  }

  auto question = decode_dns_name(input);
  if (!question) return 0;
  FUZZ_CHECK(question->qtype_offset + 4 <= size);
  FUZZ_CHECK(question->question_start == kDnsHeaderLen);
  if (plain_name(question->name)) {
    if (const auto own = velt::net::encode_dns_query(header->id, question->name, question->qtype)) {
      (void)velt::net::read_dns_answer(*own, input);
    }
  }

  // Both replies carry the question back: it decodes to the same question.
  const auto refused = dns_error_reply(input, *question, kRcodeRefused);
  auto again = decode_dns_name(refused);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *question);

  const DnsAddressList addresses =
      question->qtype == 28
          ? DnsAddressList(std::vector<Ipv6Bytes>{Ipv6Bytes{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}})
          : DnsAddressList(std::vector<Ipv4Bytes>{Ipv4Bytes{198, 18, 0, 7}, Ipv4Bytes{198, 18, 0, 8}});
  const auto answer = synthesize_address_answer(input, *question, addresses, 60);
  auto answered = decode_dns_name(answer);
  FUZZ_CHECK(answered.ok());
  FUZZ_CHECK(*answered == *question);
  if (question->qtype == 1 || question->qtype == 28) {
    // The synthesized records read back as the addresses they were made
    // from, the request standing for the query they answer.
    auto read_back = velt::net::read_dns_answer(input, answer);
    FUZZ_CHECK(read_back.ok());
    FUZZ_CHECK(*read_back == addresses);
  }

  // A plain name asked upstream reads back as the same name, and the
  // answer built from that query is recognised as its answer.
  if (plain_name(question->name) && velt::net::queryable_name(question->name)) {
    const auto query = velt::net::encode_dns_query(0x4242, question->name, question->qtype);
    FUZZ_CHECK(query.has_value());
    auto asked = decode_dns_name(*query);
    FUZZ_CHECK(asked.ok());
    FUZZ_CHECK(asked->name == question->name);
    FUZZ_CHECK(asked->qtype == question->qtype);
    FUZZ_CHECK(velt::net::read_dns_answer(*query, synthesize_address_answer(*query, *asked, addresses, 60)).ok());
  }
  return 0;
}
