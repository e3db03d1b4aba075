#pragma once
// The DNS client's wire form (RFC 1035): the 12-byte header, the query for
// one name and record type, and the addresses read out of the answer to it.
// Every piece of the system that asks a DNS server (the split-DNS server's
// upstream resolver, the direct name query through the physical gateway)
// writes its query and reads the answer here, under one set of rules.
//
// Pure code over byte spans: no sockets, no clocks, no allocation beyond the
// output. Multi-byte fields are big-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "velt/base/bytes.hpp"
#include "velt/base/result.hpp"

namespace velt::net {

inline constexpr std::size_t kDnsHeaderLen = 12;
inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypeAaaa = 28;
inline constexpr std::uint16_t kDnsClassIn = 1;

inline constexpr std::uint16_t kDnsFlagQr = 0x8000;
inline constexpr std::uint16_t kDnsFlagRd = 0x0100;
inline constexpr std::uint16_t kDnsFlagRa = 0x0080;

// The longest name: its labels with their length bytes (the closing zero
// byte not counted), and the longest label.
inline constexpr std::size_t kMaxDnsNameWireLen = 255;
inline constexpr std::size_t kMaxDnsLabelLen = 63;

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

// The addresses of one answer: all IPv4 or all IPv6, in network order.
using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;
using DnsAddressList = std::variant<std::vector<Ipv4Bytes>, std::vector<Ipv6Bytes>>;
std::size_t address_count(const DnsAddressList& list);

// Whether a name can be asked for. Trailing dots are dropped (the
// fully-qualified form); what is left is split at every "." into labels of 1
// to 63 bytes, taken byte for byte, of at most 255 bytes with their length
// bytes. An empty name, the root, and a leading or doubled dot are refused.
bool queryable_name(std::string_view name);

// The query for `name` (as above, letter case and every byte kept) and
// record type `qtype`: the id, RD only, one question of class IN. Nothing
// when the name is not queryable.
std::optional<base::Bytes> encode_dns_query(std::uint16_t id, std::string_view name, std::uint16_t qtype);

enum class DnsAnswerError : std::uint8_t {
  Short,             // fewer than 12 bytes
  Mismatched,        // not the answer to the query (below)
  TruncatedPointer,  // an owner name's compression pointer cut off
  InvalidLabel,      // an owner name's length byte from 0x40 to 0xBF
  TruncatedName,     // a record or its owner name runs off the end
  TruncatedAnswer,   // a record's type, class, TTL and length cut off
  TruncatedRdata,    // a record's data cut off
};

// The addresses the answer `reply` gives to `query` (as built by
// encode_dns_query), in record order with repeats kept, possibly none.
//
// The reply answers the query only with the query's id, the QR bit set,
// exactly one question, and the query's question (the name compared without
// regard to ASCII letter case, so a compressed or cut question differs);
// anything else is `Mismatched`, also when it holds no records. The response
// code, the other flags and the authority and additional sections are not
// looked at. Each record's owner name is skipped (labels up to 63 bytes, or
// a compression pointer); a record of the asked type, class IN and the
// type's length (4 for A, 16 for AAAA) gives an address, any other record is
// skipped. A record that does not fit fails the whole answer.
base::Result<DnsAddressList, DnsAnswerError> read_dns_answer(base::ByteSpan query, base::ByteSpan reply);

}  // namespace velt::net
