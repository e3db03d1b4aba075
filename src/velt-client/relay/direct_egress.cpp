#include "velt/client/relay/direct_egress.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "velt/base/relay.hpp"
#include "velt/base/strand.hpp"
#include "velt/client/relay/relay_ends.hpp"
#include "velt/platform/direct_connect.hpp"
#include "velt/platform/socket_splice.hpp"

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

using tcp = asio::ip::tcp;
using Step = base::RelayStep<EgressError>;

// Bytes a spliced direction takes per step: what a pipe holds by default.
constexpr std::size_t kSpliceStep = 65536;
// Steps a spliced direction takes in a row without waiting (both sockets
// ready all along) before it lets the other tasks of its thread run.
constexpr int kSpliceStepsInARow = 16;

awaitable<std::error_code> wait_until(tcp::socket& s, asio::socket_base::wait_type what) {
  auto [ec] = co_await s.async_wait(what, as_tuple(use_awaitable));
  co_return ec;
}

// A failure on `end` that stops the relay.
Step failed_on(base::RelayStop& stop, int end, std::error_code ec) {
  return stop.mark(Step{RelayOutcome::How::Failed, end, EgressError::io(IoError::from_error_code(ec))});
}

// One direction of a direct connection. Its bytes go through a path inside
// the system (platform::SocketSplice), made once the first bytes are there
// so that an idle connection holds none; where no path can be made, they are
// copied through a buffer instead.
awaitable<Step> move_one_way(tcp::socket& from, tcp::socket& to, int from_index, std::uint64_t& moved,
                             base::RelayStop& stop) {
  const int to_index = 1 - from_index;
  if (auto ec = co_await wait_until(from, tcp::socket::wait_read)) co_return failed_on(stop, from_index, ec);
  auto path = platform::SocketSplice::open();
  if (!path) {
    using End = LocalEnd<tcp::socket>;
    End reader(from, kDirectCopyBuffer, End::Shutdown::ErrorFails);
    End writer(to, kDirectCopyBuffer, End::Shutdown::ErrorFails);
    co_return co_await base::relay_one_way<EgressError>(reader, writer, from_index, moved, stop);
  }
  int in_a_row = 0;
  for (;;) {
    const auto got = path->take_from(from, kSpliceStep);
    if (got.error == asio::error::would_block) {
      in_a_row = 0;
      if (auto ec = co_await wait_until(from, tcp::socket::wait_read)) co_return failed_on(stop, from_index, ec);
      continue;
    }
    // The other direction stopped the relay meanwhile: this step is not
    // acted on (see base::RelayStop).
    if (stop.stopped) co_return Step{RelayOutcome::How::Cancelled, from_index, std::nullopt};
    if (got.error) co_return failed_on(stop, from_index, got.error);
    if (got.bytes == 0) {  // end of input
      if (auto ec = shutdown_local_send(to)) co_return failed_on(stop, to_index, ec);
      co_return Step{};
    }
    if (++in_a_row == kSpliceStepsInARow) {
      in_a_row = 0;
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, use_awaitable);
    }
    while (path->held() > 0) {
      const auto put = path->give_to(to);
      if (put.error == asio::error::would_block) {
        in_a_row = 0;
        if (auto ec = co_await wait_until(to, tcp::socket::wait_write)) co_return failed_on(stop, to_index, ec);
        continue;
      }
      if (put.error) co_return failed_on(stop, to_index, put.error);
      moved += put.bytes;
    }
  }
}

awaitable<std::optional<IoError>> connect_to(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& to,
                                             base::Clock& clock) {
  std::error_code ec;
  if (socket.is_open()) socket.close(ec);
  if (auto connect_ec = co_await platform::connect_within_limit(socket, to, clock)) {
    co_return IoError::from_error_code(connect_ec);
  }
  co_return std::nullopt;
}

// The connected target socket, or why there is none. Each address has the
// direct connect limit to answer.
awaitable<std::optional<IoError>> connect_target(asio::ip::tcp::socket& socket, const net::TargetAddr& target,
                                                 std::uint16_t port, base::Clock& clock) {
  switch (target.kind) {
    case net::TargetAddr::Kind::Ipv6:
      co_return ipv6_direct_disabled_error();
    case net::TargetAddr::Kind::Ipv4: {
      const asio::ip::address_v4 ip(
          asio::ip::address_v4::bytes_type{target.octets[0], target.octets[1], target.octets[2], target.octets[3]});
      co_return co_await connect_to(socket, asio::ip::tcp::endpoint(ip, port), clock);
    }
    case net::TargetAddr::Kind::Domain:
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
    last = co_await connect_to(socket, endpoint, clock);
    if (!last) co_return std::nullopt;
  }
  if (!last) last = no_ipv4_resolved_error();
  co_return last;
}

awaitable<base::Result<void, EgressError>> direct_body(asio::ip::tcp::socket client, base::Bytes initial,
                                                       net::TargetAddr target, std::uint16_t port,
                                                       base::Clock& clock, obs::TransportCounters& counters) {
  // The client may have been told that the connection stands (a SOCKS5
  // success reply, an HTTP 200): a failure from here on resets its
  // connection, since an orderly end would read as an empty, complete
  // transfer.
  const auto fail = [&client](IoError e) {
    reset_local(client);
    return base::err(EgressError::io(std::move(e)));
  };
  asio::ip::tcp::socket remote(client.get_executor());
  if (auto e = co_await connect_target(remote, target, port, clock)) co_return fail(std::move(*e));

  std::error_code ec;
  remote.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return fail(IoError::from_error_code(ec));

  if (!initial.empty()) {
    auto [write_ec, n] = co_await asio::async_write(remote, asio::buffer(initial), as_tuple(use_awaitable));
    if (write_ec) co_return fail(IoError::from_error_code(write_ec));
    count_bytes(counters, obs::Counter::data_bytes_sent, n);
  }

  // The spliced directions move bytes with system calls of their own, which
  // must not wait.
  for (auto* s : {&client, &remote}) {
    s->native_non_blocking(true, ec);
    if (ec) co_return fail(IoError::from_error_code(ec));
  }
  RelayOutcome out = co_await base::relay_directions<EgressError>(
      [&](std::uint64_t& moved, base::RelayStop& stop) { return move_one_way(client, remote, 0, moved, stop); },
      [&](std::uint64_t& moved, base::RelayStop& stop) { return move_one_way(remote, client, 1, moved, stop); });
  if (out.how == RelayOutcome::How::Failed) {
    // A reset (or any failure) on one side is carried to the other as a
    // reset: ending the client's connection in order would pass a cut
    // transfer off as a complete one.
    reset_local(client);
    reset_local(remote);
    co_return base::err(std::move(*out.error));
  }
  count_bytes(counters, obs::Counter::data_bytes_sent, out.moved[0]);
  count_bytes(counters, obs::Counter::data_bytes_received, out.moved[1]);
  co_return base::Result<void, EgressError>{};
}

}  // namespace

awaitable<base::Result<void, EgressError>> connect_direct(asio::ip::tcp::socket client, base::Bytes initial,
                                                          net::TargetAddr target, std::uint16_t port,
                                                          base::Clock& clock, obs::TransportCounters& counters) {
  // Both copy directions use both sockets: keep them on one strand.
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(
      base::make_strand_on(ex), direct_body(std::move(client), std::move(initial), std::move(target), port, clock, counters),
      use_awaitable);
}

}  // namespace velt::client
