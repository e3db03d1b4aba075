#include "velt/dns/wire.hpp"

namespace velt::dns {

using base::ByteReader;
using base::Bytes;
using base::ByteSpan;
using base::ByteWriter;

namespace {

constexpr std::size_t kErrorReplyRoom = 44;
constexpr std::size_t kAnswerReplyRoom = 512;

// Header and copied question of a reply to `request`.
void write_reply_head(ByteSpan request, const DnsQuestion& q, std::uint8_t rcode, std::uint16_t ancount,
                      ByteWriter& w) {
  const std::uint16_t id = static_cast<std::uint16_t>((request[0] << 8) | request[1]);
  const std::uint16_t rd = static_cast<std::uint16_t>(((request[2] << 8) | request[3]) & kFlagRd);
  encode_dns_header(DnsHeader{id, static_cast<std::uint16_t>(kFlagQr | kFlagRa | rd | (rcode & 0x0F)), 1, ancount,
                              0, 0},
                    w);
  w.write_bytes(request.subspan(q.question_start, q.qtype_offset + 4 - q.question_start));
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Skips the owner name of a resource record: labels up to a zero byte, or a
// two-byte compression pointer. False when it runs past the end or holds a
// length byte from 0x40 to 0xBF.
bool skip_owner_name(ByteReader& r) {
  for (;;) {
    const auto len = r.read_u8();
    if (!len) return false;
    if (*len == 0) return true;
    if (*len >= 0xC0) return r.skip(1);
    if (*len > kMaxLabelLen) return false;
    if (!r.skip(*len)) return false;
  }
}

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

std::optional<DnsHeader> read_dns_header(ByteSpan message) {
  ByteReader r(message);
  DnsHeader h;
  for (std::uint16_t* field : {&h.id, &h.flags, &h.qdcount, &h.ancount, &h.nscount, &h.arcount}) {
    const auto v = r.read_u16_be();
    if (!v) return std::nullopt;
    *field = *v;
  }
  return h;
}

void encode_dns_header(const DnsHeader& h, ByteWriter& out) {
  for (std::uint16_t v : {h.id, h.flags, h.qdcount, h.ancount, h.nscount, h.arcount}) out.write_u16_be(v);
}

base::Result<DnsQuestion, DnsNameError> decode_dns_name(ByteSpan message) {
  DnsQuestion q;
  std::size_t pos = kHeaderLen;
  std::size_t wire_len = 0;
  for (;;) {
    if (pos >= message.size()) return base::err(DnsNameError::Truncated);
    const std::uint8_t b = message[pos];
    if (b == 0) {
      if (message.size() - (pos + 1) < 4) return base::err(DnsNameError::Truncated);
      q.qtype_offset = pos + 1;
      q.qtype = static_cast<std::uint16_t>((message[pos + 1] << 8) | message[pos + 2]);
      q.qclass = static_cast<std::uint16_t>((message[pos + 3] << 8) | message[pos + 4]);
      return q;
    }
    if (b >= 0xC0) return base::err(DnsNameError::CompressedName);
    if (b > kMaxLabelLen) return base::err(DnsNameError::LabelTooLong);
    if (message.size() - (pos + 1) < b) return base::err(DnsNameError::Truncated);
    if (!q.name.empty()) q.name.push_back('.');
    for (std::size_t i = pos + 1; i < pos + 1 + b; ++i) {
      const std::uint8_t c = message[i];
      if (c >= 0x80) {
        // Latin-1: the byte is the code point, two bytes in UTF-8.
        q.name.push_back(static_cast<char>(0xC0 | (c >> 6)));
        q.name.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else {
        q.name.push_back(ascii_lower(static_cast<char>(c)));
      }
    }
    wire_len += b + 1u;
    if (wire_len > kMaxNameWireLen) return base::err(DnsNameError::NameTooLong);
    pos += 1u + b;
  }
}

std::size_t address_count(const AddressList& list) {
  return std::visit([](const auto& v) { return v.size(); }, list);
}

Bytes dns_error_reply(ByteSpan request, const DnsQuestion& question, std::uint8_t rcode) {
  Bytes out;
  out.reserve(kErrorReplyRoom);
  ByteWriter w(out);
  write_reply_head(request, question, rcode, 0, w);
  return out;
}

Bytes synthesize_address_answer(ByteSpan request, const DnsQuestion& question, const AddressList& addresses,
                                std::uint32_t ttl_secs) {
  Bytes out;
  out.reserve(kAnswerReplyRoom);
  ByteWriter w(out);
  write_reply_head(request, question, kRcodeNoError, static_cast<std::uint16_t>(address_count(addresses)), w);
  std::visit(
      [&](const auto& list) {
        for (const auto& addr : list) {
          w.write_u16_be(0xC00C);  // the question name at offset 12
          w.write_u16_be(addr.size() == 4 ? kTypeA : kTypeAaaa);
          w.write_u16_be(kClassIn);
          w.write_u32_be(ttl_secs);
          w.write_u16_be(static_cast<std::uint16_t>(addr.size()));
          w.write_bytes(addr);
        }
      },
      addresses);
  return out;
}

Bytes encode_dns_query(std::uint16_t id, std::string_view name, std::uint16_t qtype) {
  Bytes out;
  ByteWriter w(out);
  encode_dns_header(DnsHeader{id, kFlagRd, 1, 0, 0, 0}, w);
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const auto label = name.substr(start, dot - start);
    if (!label.empty()) {
      w.write_u8(static_cast<std::uint8_t>(label.size()));
      w.write_text(label);
    }
    start = dot + 1;
  }
  w.write_u8(0);
  w.write_u16_be(qtype);
  w.write_u16_be(kClassIn);
  return out;
}

bool queryable_name(std::string_view name) {
  std::size_t wire_len = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::size_t len = dot - start;
    if (len > kMaxLabelLen) return false;
    if (len > 0) wire_len += len + 1;
    start = dot + 1;
  }
  return wire_len <= kMaxNameWireLen;
}

bool answers_query(ByteSpan query, ByteSpan answer) {
  const auto qh = read_dns_header(query);
  const auto ah = read_dns_header(answer);
  if (!qh || !ah) return false;
  if (qh->id != ah->id || (ah->flags & kFlagQr) == 0 || ah->qdcount != 1) return false;
  const auto asked = decode_dns_name(query);
  const auto answered = decode_dns_name(answer);
  if (!asked.ok() || !answered.ok()) return false;
  // Both names are lowercased by the decoder; the raw label bytes are
  // compared through them, so "A" and "a" agree and nothing else does.
  const auto a_bytes = query.subspan(kHeaderLen, asked->qtype_offset + 4 - kHeaderLen);
  const auto b_bytes = answer.subspan(kHeaderLen, answered->qtype_offset + 4 - kHeaderLen);
  if (a_bytes.size() != b_bytes.size()) return false;
  for (std::size_t i = 0; i < a_bytes.size(); ++i) {
    if (ascii_lower(static_cast<char>(a_bytes[i])) != ascii_lower(static_cast<char>(b_bytes[i]))) return false;
  }
  return true;
}

std::optional<AddressList> parse_upstream_answer(ByteSpan message, std::uint16_t qtype) {
  const auto header = read_dns_header(message);
  if (!header) return std::nullopt;
  std::vector<Ipv4Bytes> v4;
  std::vector<Ipv6Bytes> v6;
  const auto result = [&]() -> AddressList {
    if (qtype == kTypeAaaa) return std::move(v6);
    return std::move(v4);
  };
  if (header->ancount == 0) return result();
  const auto question = decode_dns_name(message);
  if (!question.ok()) return std::nullopt;

  ByteReader r(message.subspan(question->qtype_offset + 4));
  for (std::uint16_t i = 0; i < header->ancount; ++i) {
    if (r.empty() || !skip_owner_name(r)) return std::nullopt;
    const auto type = r.read_u16_be();
    const auto klass = r.read_u16_be();
    const auto ttl = r.read_u32_be();
    const auto rdlen = r.read_u16_be();
    if (!type || !klass || !ttl || !rdlen) return std::nullopt;
    const auto rdata = r.read_bytes(*rdlen);
    if (!rdata) return std::nullopt;
    if (*type != qtype) continue;
    if (qtype == kTypeA && rdata->size() == 4) {
      Ipv4Bytes a;
      std::copy(rdata->begin(), rdata->end(), a.begin());
      v4.push_back(a);
    } else if (qtype == kTypeAaaa && rdata->size() == 16) {
      Ipv6Bytes a;
      std::copy(rdata->begin(), rdata->end(), a.begin());
      v6.push_back(a);
    }
  }
  return result();
}

}  // namespace velt::dns
