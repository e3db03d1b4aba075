#include "velt/client/upstream/direct_egress.hpp"

#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

namespace velt::client {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using base::IoError;
using base::IoErrorKind;

std::string EgressError::display() const {
  if (const auto* e = io_error()) return e->display();
  return mux_error()->display();
}

std::string EgressError::debug() const {
  if (const auto* e = io_error()) return fmt::format("Io({})", e->debug());
  return fmt::format("Mux({})", mux_error()->debug());
}

IoError ipv6_direct_disabled_error() {
  return IoError::with_message(IoErrorKind::Unsupported, "IPv6 direct target is disabled in VELT IPv4-only mode");
}

IoError no_ipv4_resolved_error() {
  return IoError::with_message(IoErrorKind::NotFound, "no IPv4 addresses resolved");
}

namespace {


awaitable<std::optional<IoError>> connect_to(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& to) {
  std::error_code ec;
  if (socket.is_open()) socket.close(ec);
  auto [connect_ec] = co_await socket.async_connect(to, as_tuple(use_awaitable));
  if (connect_ec) co_return IoError::from_error_code(connect_ec);
  co_return std::nullopt;
}

// The connected target socket, or why there is none.
awaitable<std::optional<IoError>> connect_target(asio::ip::tcp::socket& socket, const veil::TargetAddr& target,
                                                 std::uint16_t port) {
  switch (target.kind) {
    case veil::TargetAddr::Kind::Ipv6:
      co_return ipv6_direct_disabled_error();
    case veil::TargetAddr::Kind::Ipv4: {
      const asio::ip::address_v4 ip(
          asio::ip::address_v4::bytes_type{target.octets[0], target.octets[1], target.octets[2], target.octets[3]});
      co_return co_await connect_to(socket, asio::ip::tcp::endpoint(ip, port));
    }
    case veil::TargetAddr::Kind::Domain:
      break;
  }
  // Names go to the system resolver; its IPv4 answers are tried in order.
  asio::ip::tcp::resolver resolver(socket.get_executor());
  auto [resolve_ec, results] =
      co_await resolver.async_resolve(target.domain, std::to_string(port), as_tuple(use_awaitable));
  if (resolve_ec) co_return IoError::from_error_code(resolve_ec);
  std::optional<IoError> last;
  for (const auto& entry : results) {
    const auto endpoint = entry.endpoint();
    if (!endpoint.address().is_v4()) continue;
    last = co_await connect_to(socket, endpoint);
    if (!last) co_return std::nullopt;
  }
  if (!last) last = no_ipv4_resolved_error();
  co_return last;
}

// One direction of the copy: reads into its buffer and writes everything
// read; end of input shuts the other side's sending half down.
awaitable<void> copy_half(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, std::uint64_t& copied,
                          std::optional<IoError>& failure) {
  const auto fail = [&failure](IoError e) {
    if (!failure) failure = std::move(e);
    throw detail::RelayStopped{};
  };
  std::array<std::uint8_t, kDirectCopyBuffer> buffer{};
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
    if (n > 0) {
      auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), as_tuple(use_awaitable));
      if (write_ec) fail(IoError::from_error_code(write_ec));
      copied += written;
      continue;
    }
    if (ec && ec != asio::error::eof) fail(IoError::from_error_code(ec));
    std::error_code shutdown_ec;
    to.shutdown(asio::socket_base::shutdown_send, shutdown_ec);
    if (shutdown_ec) fail(IoError::from_error_code(shutdown_ec));
    co_return;
  }
}

awaitable<base::Result<void, EgressError>> direct_body(asio::ip::tcp::socket client, base::Bytes initial,
                                                       veil::TargetAddr target, std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  asio::ip::tcp::socket remote(client.get_executor());
  if (auto e = co_await connect_target(remote, target, port)) co_return base::err(EgressError::io(std::move(*e)));

  std::error_code ec;
  remote.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return base::err(EgressError::io(IoError::from_error_code(ec)));

  if (!initial.empty()) {
    auto [write_ec, n] = co_await asio::async_write(remote, asio::buffer(initial), as_tuple(use_awaitable));
    if (write_ec) co_return base::err(EgressError::io(IoError::from_error_code(write_ec)));
    detail::count(obs::Counter::data_bytes_sent, n);
  }

  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::optional<IoError> failure;
  try {
    co_await (copy_half(client, remote, sent, failure) && copy_half(remote, client, received, failure));
  } catch (...) {
    if (!failure) throw;
  }
  if (failure) co_return base::err(EgressError::io(std::move(*failure)));
  detail::count(obs::Counter::data_bytes_sent, sent);
  detail::count(obs::Counter::data_bytes_received, received);
  co_return base::Result<void, EgressError>{};
}

}  // namespace

awaitable<base::Result<void, EgressError>> connect_direct(asio::ip::tcp::socket client, base::Bytes initial,
                                                          veil::TargetAddr target, std::uint16_t port) {
  // Both copy directions use both sockets: keep them on one strand.
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(
      asio::make_strand(ex), direct_body(std::move(client), std::move(initial), std::move(target), port),
      use_awaitable);
}

}  // namespace velt::client
