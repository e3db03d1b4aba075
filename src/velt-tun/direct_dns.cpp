// The direct name query's A question and the A records of its reply, through
// the DNS client's wire form, with the errors the direct path reports.

#include <chrono>

#include "direct_query_id.hpp"
#include "velt/base/bytes.hpp"
#include "velt/net/dns_wire.hpp"
#include "velt/tun/gateway_egress.hpp"

namespace velt::tun {
namespace {

base::IoError invalid_data(const char* text) { return base::IoError::custom(base::IoErrorKind::InvalidData, text); }

// Gives the fixed text that parse_dns_a_answers puts into its InvalidData error.
const char* answer_error_text(net::DnsAnswerError e) {
  switch (e) {
    case net::DnsAnswerError::Short: return "short DNS response";
    case net::DnsAnswerError::Mismatched: return "mismatched DNS response";
    case net::DnsAnswerError::TruncatedPointer: return "truncated DNS pointer";
    case net::DnsAnswerError::InvalidLabel: return "invalid DNS label";
    case net::DnsAnswerError::TruncatedName: return "truncated DNS name";
    case net::DnsAnswerError::TruncatedAnswer: return "truncated DNS answer";
    case net::DnsAnswerError::TruncatedRdata: return "truncated DNS rdata";
  }
  // Reached only by a value outside the enumerators above. With no default case, compilers can
  // warn when a new enumerator is left unhandled.
  return "invalid DNS response";
}

}  // namespace

std::uint16_t direct_query_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Handled first because the remainder of a negative count is negative in C++.
  if (since_epoch.count() < 0) return 1;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  // The cut can give 0: 65535 nanoseconds plus 1 is 65536, whose low 16 bits are 0. 70000 gives
  // 70001 - 65536 = 4465.
  return static_cast<std::uint16_t>((nanos + 1) & 0xFFFF);
}

const std::vector<asio::ip::udp::endpoint>& builtin_direct_resolvers() {
  // Built once, on the first call, so the returned reference stays valid. Order counts:
  // task_direct_dns_query asks resolvers from the front and stops at the first non-empty answer.
  static const std::vector<asio::ip::udp::endpoint> resolvers = {
      {asio::ip::make_address_v4("8.8.8.8"), 53},
      {asio::ip::make_address_v4("1.1.1.1"), 53},
  };
  return resolvers;
}

base::Result<base::Bytes, base::IoError> build_dns_a_query(std::uint16_t id, std::string_view name) {
  auto query = net::encode_dns_query(id, name, net::kDnsTypeA);
  // Whatever the encoder's reason for failing, the caller sees this one InvalidInput error.
  if (!query) return base::err(base::IoError::custom(base::IoErrorKind::InvalidInput, "invalid DNS label"));
  return std::move(*query);
}

// `query` must come from build_dns_a_query, since the std::get below expects the IPv4 list. A
// reply without addresses is a success with an empty list here; task_direct_dns_query turns it
// into a NotFound error.
base::Result<std::vector<asio::ip::address_v4>, base::IoError> parse_dns_a_answers(base::ByteSpan reply,
                                                                                   base::ByteSpan query) {
  auto answer = net::read_dns_answer(query, reply);
  if (!answer) return base::err(invalid_data(answer_error_text(answer.error())));
  std::vector<asio::ip::address_v4> found;
  // The query asks for A records: the list holds IPv4 addresses.
  for (const auto& a : std::get<std::vector<net::Ipv4Bytes>>(*answer)) found.emplace_back(a);
  return found;
}

}  // namespace velt::tun
