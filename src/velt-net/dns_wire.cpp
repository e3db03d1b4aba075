#include "velt/net/dns_wire.hpp"

#include <algorithm>

#include "velt/base/big_endian.hpp"

namespace velt::net {

using base::ByteReader;
using base::Bytes;
using base::ByteSpan;
using base::ByteWriter;

namespace {

std::uint8_t ascii_lower(std::uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c; }

std::string_view without_trailing_dots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// Calls `label` for each piece of `name` between dots (trailing dots
// dropped); false as soon as a piece is empty or longer than a label may be,
// or the labels with their length bytes exceed a name's limit.
template <typename OnLabel>
bool for_each_label(std::string_view name, OnLabel&& label) {
  name = without_trailing_dots(name);
  if (name.empty()) return false;
  std::size_t wire_len = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? name.size() : dot;
    const std::string_view piece = name.substr(start, end - start);
    if (piece.empty() || piece.size() > kMaxDnsLabelLen) return false;
    wire_len += piece.size() + 1;
    if (wire_len > kMaxDnsNameWireLen) return false;
    label(piece);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The bytes of the single question of a query this codec wrote (name, type
// and class); nothing when the query is not one.
std::optional<ByteSpan> query_question(ByteSpan query) {
  ByteReader r(query);
  if (!r.skip(kDnsHeaderLen)) return std::nullopt;
  for (;;) {
    const auto len = r.read_u8();
    if (!len || *len > kMaxDnsLabelLen) return std::nullopt;
    if (*len == 0) break;
    if (!r.skip(*len)) return std::nullopt;
  }
  if (!r.skip(4)) return std::nullopt;
  return query.subspan(kDnsHeaderLen, r.position() - kDnsHeaderLen);
}

// Whether `reply` carries exactly `question` (a well-formed uncompressed one)
// right after its header, letter case aside. Length bytes are at most 63,
// below every ASCII letter, so they compare exactly.
bool carries_question(ByteSpan reply, ByteSpan question) {
  if (reply.size() - kDnsHeaderLen < question.size()) return false;
  return std::equal(question.begin(), question.end(), reply.begin() + kDnsHeaderLen,
                    [](std::uint8_t a, std::uint8_t b) { return ascii_lower(a) == ascii_lower(b); });
}

// Moves the reader past a record's owner name: labels up to a zero byte, or
// a two-byte compression pointer.
base::Result<void, DnsAnswerError> skip_owner_name(ByteReader& r) {
  for (;;) {
    const auto len = r.read_u8();
    if (!len) return base::err(DnsAnswerError::TruncatedName);
    if (*len == 0) return {};
    if (*len >= 0xC0) {
      if (!r.skip(1)) return base::err(DnsAnswerError::TruncatedPointer);
      return {};
    }
    if (*len > kMaxDnsLabelLen) return base::err(DnsAnswerError::InvalidLabel);
    if (!r.skip(*len)) return base::err(DnsAnswerError::TruncatedName);
  }
}

template <std::size_t N>
void add_address(std::vector<std::array<std::uint8_t, N>>& out, ByteSpan rdata) {
  std::array<std::uint8_t, N> a;
  std::copy(rdata.begin(), rdata.end(), a.begin());
  out.push_back(a);
}

}  // namespace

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

std::size_t address_count(const DnsAddressList& list) {
  return std::visit([](const auto& v) { return v.size(); }, list);
}

bool queryable_name(std::string_view name) {
  return for_each_label(name, [](std::string_view) {});
}

std::optional<Bytes> encode_dns_query(std::uint16_t id, std::string_view name, std::uint16_t qtype) {
  Bytes out;
  ByteWriter w(out);
  encode_dns_header(DnsHeader{id, kDnsFlagRd, 1, 0, 0, 0}, w);
  const bool queryable = for_each_label(name, [&](std::string_view label) {
    w.write_u8(static_cast<std::uint8_t>(label.size()));
    w.write_text(label);
  });
  if (!queryable) return std::nullopt;
  w.write_u8(0);
  w.write_u16_be(qtype);
  w.write_u16_be(kDnsClassIn);
  return out;
}

base::Result<DnsAddressList, DnsAnswerError> read_dns_answer(ByteSpan query, ByteSpan reply) {
  const auto header = read_dns_header(reply);
  if (!header) return base::err(DnsAnswerError::Short);
  const auto asked = read_dns_header(query);
  const auto question = query_question(query);
  if (!asked || !question || header->id != asked->id || (header->flags & kDnsFlagQr) == 0 ||
      header->qdcount != 1 || !carries_question(reply, *question)) {
    return base::err(DnsAnswerError::Mismatched);
  }
  const std::uint16_t qtype = base::load_u16_be(question->data() + question->size() - 4);

  std::vector<Ipv4Bytes> v4;
  std::vector<Ipv6Bytes> v6;
  ByteReader r(reply.subspan(kDnsHeaderLen + question->size()));
  for (std::uint16_t i = 0; i < header->ancount; ++i) {
    VELT_TRY(skip_owner_name(r));
    if (!r.has(10)) return base::err(DnsAnswerError::TruncatedAnswer);
    // The ten bytes are there: their reads cannot fail.
    const std::uint16_t type = *r.read_u16_be();
    const std::uint16_t klass = *r.read_u16_be();
    r.skip(4);  // TTL
    const std::uint16_t length = *r.read_u16_be();
    const auto rdata = r.read_bytes(length);
    if (!rdata) return base::err(DnsAnswerError::TruncatedRdata);
    if (type != qtype || klass != kDnsClassIn) continue;
    if (type == kDnsTypeA && length == 4) add_address(v4, *rdata);
    if (type == kDnsTypeAaaa && length == 16) add_address(v6, *rdata);
  }
  if (qtype == kDnsTypeAaaa) return DnsAddressList(std::move(v6));
  return DnsAddressList(std::move(v4));
}

}  // namespace velt::net
