/*
 * Connects a client's TCP socket straight to its target and copies bytes between the two.
 * connect_direct starts direct_body on a strand and waits for it; direct_body opens the target
 * socket, sends the bytes already taken from the client, then relays both directions. Inside the
 * helpers an empty optional means success, and direct_body turns a filled one into an EgressError.
 * A failure before the relay returns at once, while one during it resets both sockets first.
 */
#include "velt/client/upstream/direct_egress.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "velt/base/relay.hpp"
#include "velt/base/strand.hpp"
#include "velt/client/upstream/relay_ends.hpp"

namespace velt::client {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using base::IoError;
using base::IoErrorKind;

std::string EgressError::display() const {
  // One of the two errors must be set: when io_error() is null, mux_error() is dereferenced
  // without a check.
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
  // A failed attempt leaves the socket open. Closing it lets async_connect open it afresh for the
  // endpoint's protocol, so connect_target can try several addresses on one socket object.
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
  // Holds the latest connect failure and stays empty while no IPv4 entry has been tried. If the
  // answers are one IPv6 address, then A and B, and both A and B fail, B's error is returned; with
  // the IPv6 address alone, the result is no_ipv4_resolved_error().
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

awaitable<base::Result<void, EgressError>> direct_body(asio::ip::tcp::socket client, base::Bytes initial,
                                                       veil::TargetAddr target, std::uint16_t port) {
  asio::ip::tcp::socket remote(client.get_executor());
  if (auto e = co_await connect_target(remote, target, port)) co_return base::err(EgressError::io(std::move(*e)));

  std::error_code ec;
  remote.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return base::err(EgressError::io(IoError::from_error_code(ec)));

  if (!initial.empty()) {
    // This write must finish before the relay starts, or bytes read later from the client could
    // reach the target ahead of these.
    auto [write_ec, n] = co_await asio::async_write(remote, asio::buffer(initial), as_tuple(use_awaitable));
    if (write_ec) co_return base::err(EgressError::io(IoError::from_error_code(write_ec)));
    count_bytes(obs::Counter::data_bytes_sent, n);
  }

  using End = LocalEnd<asio::ip::tcp::socket>;
  End client_end(client, kDirectCopyBuffer, End::Shutdown::ErrorFails);
  End remote_end(remote, kDirectCopyBuffer, End::Shutdown::ErrorFails);
  RelayOutcome out = co_await base::relay_both_ways<EgressError>(client_end, remote_end);
  if (out.how == RelayOutcome::How::Failed) {
    // A reset (or any failure) on one side is carried to the other as a
    // reset: ending the client's connection in order would pass a cut
    // transfer off as a complete one.
    reset_local(client);
    reset_local(remote);
    co_return base::err(std::move(*out.error));
  }
  // Index 0 is client to target, following the order of the ends given to the relay. The initial
  // bytes were counted when they were written, so they are not added again.
  count_bytes(obs::Counter::data_bytes_sent, out.moved[0]);
  count_bytes(obs::Counter::data_bytes_received, out.moved[1]);
  co_return base::Result<void, EgressError>{};
}

}  // namespace

awaitable<base::Result<void, EgressError>> connect_direct(asio::ip::tcp::socket client, base::Bytes initial,
                                                          veil::TargetAddr target, std::uint16_t port) {
  // Both copy directions use both sockets: keep them on one strand.
  auto ex = co_await asio::this_coro::executor;
  // The sockets and buffers move into direct_body's own frame, so they live as long as the relay
  // and the sockets close when it ends.
  co_return co_await asio::co_spawn(
      base::make_strand_on(ex), direct_body(std::move(client), std::move(initial), std::move(target), port),
      use_awaitable);
}

}  // namespace velt::client
