/*
 * Decodes the first question of a DNS request and builds replies that carry that question back.
 * Decoding yields the lower-cased name, the type and class, and the offset of the type field. The
 * two reply builders use the stored offsets to cut the question out of the request, so they need
 * the same bytes that were decoded, and only after decoding succeeded: they check no lengths
 * themselves. An error reply ends after the question, while an address answer goes on with one
 * record per address.
 */
#include "velt/dns/wire.hpp"

#include "velt/base/big_endian.hpp"

namespace velt::dns {

using base::Bytes;
using base::ByteSpan;
using base::ByteWriter;

namespace {

constexpr std::size_t kErrorReplyRoom = 44;
constexpr std::size_t kAnswerReplyRoom = 512;

// Header and copied question of a reply to `request`.
void write_reply_head(ByteSpan request, const DnsQuestion& q, std::uint8_t rcode, std::uint16_t ancount,
                      ByteWriter& w) {
  const std::uint16_t id = base::load_u16_be(request.data());
  // RD is echoed from the request and no other request flag is carried over. Masking the rcode to
  // four bits keeps it from spilling into the flags above it.
  const auto rd = static_cast<std::uint16_t>(base::load_u16_be(request.data() + 2) & net::kDnsFlagRd);
  net::encode_dns_header(
      net::DnsHeader{id, static_cast<std::uint16_t>(net::kDnsFlagQr | net::kDnsFlagRa | rd | (rcode & 0x0F)), 1,
                     ancount, 0, 0},
      w);
  // Copied raw rather than rebuilt from q.name, which is lower-cased and converted: the client
  // gets back its own letter case and bytes.
  w.write_bytes(request.subspan(q.question_start, q.qtype_offset + 4 - q.question_start));
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

std::string_view dns_name_error_name(DnsNameError e) {
  switch (e) {
    case DnsNameError::Truncated: return "Truncated";
    case DnsNameError::LabelTooLong: return "LabelTooLong";
    case DnsNameError::NameTooLong: return "NameTooLong";
    case DnsNameError::CompressedName: return "CompressedName";
  }
  return "Truncated";
}

base::Result<DnsQuestion, DnsNameError> decode_dns_name(ByteSpan message) {
  DnsQuestion q;
  std::size_t pos = net::kDnsHeaderLen;
  std::size_t wire_len = 0;
  for (;;) {
    if (pos >= message.size()) return base::err(DnsNameError::Truncated);
    const std::uint8_t b = message[pos];
    if (b == 0) {
      if (message.size() - (pos + 1) < 4) return base::err(DnsNameError::Truncated);
      q.qtype_offset = pos + 1;
      q.qtype = base::load_u16_be(message.data() + pos + 1);
      q.qclass = base::load_u16_be(message.data() + pos + 3);
      return q;
    }
    // Tested before the length limit, which these values also exceed, so that a compression
    // pointer gets its own error.
    if (b >= 0xC0) return base::err(DnsNameError::CompressedName);
    if (b > net::kMaxDnsLabelLen) return base::err(DnsNameError::LabelTooLong);
    if (message.size() - (pos + 1) < b) return base::err(DnsNameError::Truncated);
    if (!q.name.empty()) q.name.push_back('.');
    for (std::size_t i = pos + 1; i < pos + 1 + b; ++i) {
      const std::uint8_t c = message[i];
      // For example, 0xE9 becomes 0xC3 0xA9.
      if (c >= 0x80) {
        // Latin-1: the byte is the code point, two bytes in UTF-8.
        q.name.push_back(static_cast<char>(0xC0 | (c >> 6)));
        q.name.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else {
        q.name.push_back(ascii_lower(static_cast<char>(c)));
      }
    }
    wire_len += b + 1u;
    // Three labels of 63 bytes and one of 62 make 3 * 64 + 63 = 255 and pass; four of 63 make 256
    // and fail.
    if (wire_len > net::kMaxDnsNameWireLen) return base::err(DnsNameError::NameTooLong);
    pos += 1u + b;
  }
}

Bytes dns_error_reply(ByteSpan request, const DnsQuestion& question, std::uint8_t rcode) {
  Bytes out;
  out.reserve(kErrorReplyRoom);
  ByteWriter w(out);
  write_reply_head(request, question, rcode, 0, w);
  return out;
}

Bytes synthesize_address_answer(ByteSpan request, const DnsQuestion& question, const net::DnsAddressList& addresses,
                                std::uint32_t ttl_secs) {
  Bytes out;
  out.reserve(kAnswerReplyRoom);
  ByteWriter w(out);
  write_reply_head(request, question, kRcodeNoError, static_cast<std::uint16_t>(net::address_count(addresses)), w);
  std::visit(
      [&](const auto& list) {
        // An empty list writes no record, leaving a no-error reply with an answer count of zero.
        for (const auto& addr : list) {
          w.write_u16_be(0xC00C);  // the question name at offset 12
          w.write_u16_be(addr.size() == 4 ? net::kDnsTypeA : net::kDnsTypeAaaa);
          w.write_u16_be(net::kDnsClassIn);
          w.write_u32_be(ttl_secs);
          w.write_u16_be(static_cast<std::uint16_t>(addr.size()));
          w.write_bytes(addr);
        }
      },
      addresses);
  return out;
}

}  // namespace velt::dns
