// The direct name query's wire form: an A question and the A records of its
// reply.

#include <chrono>

#include "direct_query_id.hpp"
#include "velt/base/bytes.hpp"
#include "velt/tun/gateway_egress.hpp"

namespace velt::tun {
namespace {

base::IoError invalid_data(const char* text) { return base::IoError::custom(base::IoErrorKind::InvalidData, text); }

// Moves the reader past a (possibly compressed) name.
base::Result<void, base::IoError> skip_name(base::ByteReader& r) {
  for (;;) {
    const auto len = r.read_u8();
    if (!len) return base::err(invalid_data("truncated DNS name"));
    if (*len >= 0xC0) {
      if (!r.skip(1)) return base::err(invalid_data("truncated DNS pointer"));
      return {};
    }
    if (*len == 0) return {};
    if (*len > 63) return base::err(invalid_data("invalid DNS label"));
    if (!r.skip(*len)) return base::err(invalid_data("truncated DNS name"));
  }
}

}  // namespace

std::uint16_t direct_query_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 1;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  return static_cast<std::uint16_t>((nanos + 1) & 0xFFFF);
}

const std::vector<asio::ip::udp::endpoint>& builtin_direct_resolvers() {
  static const std::vector<asio::ip::udp::endpoint> resolvers = {
      {asio::ip::make_address_v4("8.8.8.8"), 53},
      {asio::ip::make_address_v4("1.1.1.1"), 53},
  };
  return resolvers;
}

base::Result<base::Bytes, base::IoError> build_dns_a_query(std::uint16_t id, std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  base::Bytes q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) {
      return base::err(base::IoError::custom(base::IoErrorKind::InvalidInput, "invalid DNS label"));
    }
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

base::Result<std::vector<asio::ip::address_v4>, base::IoError> parse_dns_a_answers(base::ByteSpan reply,
                                                                                   std::uint16_t query_id) {
  if (reply.size() < 12) return base::err(invalid_data("short DNS response"));
  // The header is there: its reads cannot fail.
  base::ByteReader r(reply);
  const std::uint16_t id = *r.read_u16_be();
  const std::uint8_t flags = *r.read_u8();
  r.skip(1);
  const std::uint16_t questions = *r.read_u16_be();
  const std::uint16_t answers = *r.read_u16_be();
  r.skip(4);
  if (id != query_id || (flags & 0x80) == 0) return base::err(invalid_data("mismatched DNS response"));
  for (std::uint16_t i = 0; i < questions; ++i) {
    VELT_TRY(skip_name(r));
    if (!r.skip(4)) return base::err(invalid_data("truncated DNS question"));
  }
  std::vector<asio::ip::address_v4> found;
  for (std::uint16_t i = 0; i < answers; ++i) {
    VELT_TRY(skip_name(r));
    if (!r.has(10)) return base::err(invalid_data("truncated DNS answer"));
    const std::uint16_t type = *r.read_u16_be();
    const std::uint16_t klass = *r.read_u16_be();
    r.skip(4);  // TTL
    const std::uint16_t length = *r.read_u16_be();
    const auto rdata = r.read_bytes(length);
    if (!rdata) return base::err(invalid_data("truncated DNS rdata"));
    if (type == 1 && klass == 1 && length == 4) {
      found.emplace_back(asio::ip::address_v4::bytes_type{(*rdata)[0], (*rdata)[1], (*rdata)[2], (*rdata)[3]});
    }
  }
  return found;
}

}  // namespace velt::tun
