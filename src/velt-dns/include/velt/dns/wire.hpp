#pragma once
// The few pieces of the DNS message format (RFC 1035) the split-DNS server
// and the upstream resolver need: the single question of a message, the
// 12-byte header, the two kinds of reply the server sends, the query sent
// upstream and the addresses read out of an upstream answer.
//
// Everything here is pure code over byte spans: no sockets, no clocks, no
// allocation beyond the output. Multi-byte fields are big-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velt/base/bytes.hpp"
#include "velt/base/result.hpp"

namespace velt::dns {

inline constexpr std::size_t kHeaderLen = 12;
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kClassIn = 1;

inline constexpr std::uint16_t kFlagQr = 0x8000;
inline constexpr std::uint16_t kFlagRd = 0x0100;
inline constexpr std::uint16_t kFlagRa = 0x0080;

// Response codes the system sends.
inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNxDomain = 3;
inline constexpr std::uint8_t kRcodeRefused = 5;

// The longest question name: its labels with their length bytes (the closing
// zero byte not counted).
inline constexpr std::size_t kMaxNameWireLen = 255;
inline constexpr std::size_t kMaxLabelLen = 63;

struct DnsHeader {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t qdcount = 0;
  std::uint16_t ancount = 0;
  std::uint16_t nscount = 0;
  std::uint16_t arcount = 0;
};

// The header of a message of at least 12 bytes; nothing when it is shorter.
std::optional<DnsHeader> read_dns_header(base::ByteSpan message);
void encode_dns_header(const DnsHeader& header, base::ByteWriter& out);

// The first question of a message.
struct DnsQuestion {
  // The labels joined with "." with ASCII letters lowercased and bytes 0x80
  // to 0xFF read as Latin-1 (written in UTF-8); empty for the root name.
  std::string name;
  std::size_t question_start = kHeaderLen;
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

// The addresses of one answer: all IPv4 or all IPv6, in network order.
using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;
using AddressList = std::variant<std::vector<Ipv4Bytes>, std::vector<Ipv6Bytes>>;
std::size_t address_count(const AddressList& list);

// A reply without records: the request's id, QR and RA with the request's RD
// copied, the response code, and the request's question bytes copied
// verbatim (letter case kept). `question` is the request's decoded question.
base::Bytes dns_error_reply(base::ByteSpan request, const DnsQuestion& question, std::uint8_t rcode);

// A NOERROR reply with one A or AAAA record per address (owner name C0 0C,
// class IN, the given TTL); an empty list gives a reply without records.
base::Bytes synthesize_address_answer(base::ByteSpan request, const DnsQuestion& question,
                                      const AddressList& addresses, std::uint32_t ttl_secs);

// The query sent upstream: the id, RD only, one question of class IN. The
// name is split at every "."; empty pieces are skipped, the others written
// unchanged (a piece over 63 bytes must be refused by the caller).
base::Bytes encode_dns_query(std::uint16_t id, std::string_view name, std::uint16_t qtype);

// Whether a name can be written as a query: no piece over 63 bytes and at
// most 255 bytes of labels with their length bytes.
bool queryable_name(std::string_view name);

// Whether `answer` is the answer to `query` (as built by encode_dns_query):
// the same id, the QR bit set, exactly one question and the same question
// (name compared without regard to ASCII letter case).
bool answers_query(base::ByteSpan query, base::ByteSpan answer);

// The addresses of the asked type (1 or 28) in the answer section, in record
// order with repeats kept; nothing when the answer is malformed. Records of
// other types, or of the asked type with another length, are skipped.
std::optional<AddressList> parse_upstream_answer(base::ByteSpan message, std::uint16_t qtype);

}  // namespace velt::dns
