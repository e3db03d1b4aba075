#pragma once
// The split-DNS server's side of the DNS message format (RFC 1035): the
// single question of a request and the two kinds of reply the server sends.
// The header, the query sent upstream and the reading of its answer are the
// DNS client's wire form in velt-net.
//
// Everything here is pure code over byte spans: no sockets, no clocks, no
// allocation beyond the output. Multi-byte fields are big-endian.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velt/base/bytes.hpp"
#include "velt/base/result.hpp"
#include "velt/net/dns_wire.hpp"

namespace velt::dns {

// Response codes the system sends.
inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNxDomain = 3;
inline constexpr std::uint8_t kRcodeRefused = 5;

// The first question of a message.
struct DnsQuestion {
  // The labels joined with "." with ASCII letters lowercased and bytes 0x80
  // to 0xFF read as Latin-1 (written in UTF-8); empty for the root name.
  std::string name;
  std::size_t question_start = net::kDnsHeaderLen;
  // One past the name's closing zero byte; the question's bytes are
  // [question_start, qtype_offset + 4).
  std::size_t qtype_offset = 0;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;

  bool operator==(const DnsQuestion&) const = default;
};

enum class DnsNameError : std::uint8_t {
  Truncated,       // the message ends inside the question
  LabelTooLong,    // a length byte from 0x40 to 0xBF
  NameTooLong,     // labels and their length bytes exceed 255 bytes
  CompressedName,  // a compression pointer in the question name
};
std::string_view dns_name_error_name(DnsNameError e);

// Decodes the question that starts at offset 12. A message shorter than the
// header is `Truncated`.
base::Result<DnsQuestion, DnsNameError> decode_dns_name(base::ByteSpan message);

// A reply without records: the request's id, QR and RA with the request's RD
// copied, the response code, and the request's question bytes copied
// verbatim (letter case kept). `question` is the request's decoded question.
base::Bytes dns_error_reply(base::ByteSpan request, const DnsQuestion& question, std::uint8_t rcode);

// A NOERROR reply with one A or AAAA record per address (owner name C0 0C,
// class IN, the given TTL); an empty list gives a reply without records.
base::Bytes synthesize_address_answer(base::ByteSpan request, const DnsQuestion& question,
                                      const net::DnsAddressList& addresses, std::uint32_t ttl_secs);

}  // namespace velt::dns
