#include "velt/dns/upstream_resolver.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/base/big_endian.hpp"
#include "velt/base/with_deadline.hpp"
#include "velt/crypto/random.hpp"
#include "velt/platform/udp_socket.hpp"

namespace velt::dns {

using asio::awaitable;
using asio::ip::udp;
using base::Bytes;
using base::IoError;
using base::IoErrorKind;

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::uint16_t kDnsPort = 53;

using Answer = base::Result<net::DnsAddressList, IoError>;

IoError not_a_dns_name() { return IoError::with_message(IoErrorKind::InvalidInput, "name is not a valid DNS name"); }

// One query to one server.
awaitable<Answer> ask_one_server(const udp::endpoint& server, const std::string& name, std::uint16_t qtype,
                                 base::Clock& clock, base::Clock::Duration limit) {
  // A random id: a predictable one would let anyone who can send to this
  // host forge the answer.
  std::array<std::uint8_t, 2> id_bytes{};
  crypto::random_fill(id_bytes);
  auto encoded = net::encode_dns_query(base::load_u16_be(id_bytes.data()), name, qtype);
  if (!encoded) co_return base::err(not_a_dns_name());
  const Bytes query = std::move(*encoded);

  udp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  platform::open_udp_socket(socket, udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return base::err(IoError::from_error_code(ec));

  auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(query), server, use_tuple);
  (void)sent;
  if (send_ec) co_return base::err(IoError::from_error_code(send_ec));

  // One byte more than the limit tells an oversized datagram (which the
  // kernel would truncate silently) from one that fits exactly.
  Bytes buffer(UdpUpstreamResolver::kReceiveBufferLen + 1, 0);
  const auto deadline = clock.now() + limit;
  for (;;) {
    udp::endpoint from;
    auto received =
        co_await base::with_deadline(clock, deadline, socket.async_receive_from(asio::buffer(buffer), from, use_tuple));
    if (!received) co_return base::err(IoError(IoErrorKind::TimedOut));
    const auto [recv_ec, n] = *received;
    if (recv_ec) co_return base::err(IoError::from_error_code(recv_ec));
    if (n > UdpUpstreamResolver::kReceiveBufferLen) co_return base::err(IoError::from_os(asio::error::message_size));
    const base::ByteSpan datagram(buffer.data(), n);
    // Only the server asked, with the query's id and question, may answer:
    // any other datagram is not the answer and is passed over.
    if (from != server) continue;
    auto addresses = net::read_dns_answer(query, datagram);
    if (!addresses) {
      const auto why = addresses.error();
      if (why == net::DnsAnswerError::Short || why == net::DnsAnswerError::Mismatched) continue;
      co_return base::err(IoError(IoErrorKind::InvalidData));
    }
    if (net::address_count(*addresses) == 0) co_return base::err(IoError(IoErrorKind::NotFound));
    co_return std::move(*addresses);
  }
}

udp::endpoint on_port_53(const asio::ip::address_v4& a) { return udp::endpoint(a, kDnsPort); }

void append_further(ServerList& list) {
  for (const auto& a : builtin_resolvers().further) {
    const auto server = on_port_53(a);
    if (std::find(list.begin(), list.end(), server) == list.end()) list.push_back(server);
  }
}

}  // namespace

const BuiltinResolvers& builtin_resolvers() {
  // The public resolvers this program falls back on: a general one, a
  // regional one and two global ones.
  static const BuiltinResolvers builtin{
      asio::ip::address_v4({1, 1, 1, 1}),
      {asio::ip::address_v4({77, 88, 8, 8}), asio::ip::address_v4({8, 8, 8, 8}),
       asio::ip::address_v4({9, 9, 9, 9})},
  };
  return builtin;
}

ServerList direct_upstream_list(const std::optional<udp::endpoint>& configured) {
  ServerList list{configured ? *configured : on_port_53(builtin_resolvers().general)};
  append_further(list);
  return list;
}

ServerList geo_local_upstream_list(const std::optional<udp::endpoint>& configured) {
  ServerList list;
  if (configured) list.push_back(*configured);
  append_further(list);
  return list;
}

UdpUpstreamResolver::UdpUpstreamResolver(ServerList servers, base::Clock& clock, base::Clock::Duration attempt_limit)
    : servers_(std::move(servers)), clock_(&clock), attempt_limit_(attempt_limit) {}

awaitable<Answer> UdpUpstreamResolver::make_upstream_query(std::string name, std::uint16_t qtype) {
  if (!net::queryable_name(name)) co_return base::err(not_a_dns_name());
  // Copies: the resolver may be released while the query runs.
  const ServerList servers = servers_;
  base::Clock& clock = *clock_;
  const auto limit = attempt_limit_;
  std::optional<IoError> last;
  for (const auto& server : servers) {
    auto answer = co_await ask_one_server(server, name, qtype, clock, limit);
    if (answer.ok()) co_return answer;
    last = std::move(answer).error();
  }
  if (!last) last = IoError::with_message(IoErrorKind::NotFound, "no upstream DNS answered");
  co_return base::err(std::move(*last));
}

}  // namespace velt::dns
