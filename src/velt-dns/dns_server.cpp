#include "velt/dns/dns_server.hpp"

#include <array>
#include <cerrno>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "velt/base/big_endian.hpp"
#include "velt/base/strand.hpp"
#include "velt/base/task_end.hpp"
#include "velt/base/output.hpp"
#include "velt/base/with_deadline.hpp"
#include "velt/platform/accept_retry.hpp"

namespace velt::dns {

using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using base::Bytes;
using base::IoError;

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Windows reports an ICMP port-unreachable for an earlier reply as a reset
// of the next receive; Linux may report it as a refusal.
bool connection_reset(const std::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::connection_refused;
}

// Reads exactly `buffer.size()` bytes before `deadline`; false on a timeout,
// an early end or an error.
awaitable<bool> read_exactly_before(tcp::socket& stream, asio::mutable_buffer buffer, base::Clock& clock,
                                    base::Clock::TimePoint deadline) {
  auto read = co_await base::with_deadline(clock, deadline, asio::async_read(stream, buffer, use_tuple));
  if (!read) co_return false;
  auto [ec, n] = *read;
  co_return !ec && n == buffer.size();
}

}  // namespace

void run_dns_server(std::shared_ptr<udp::socket> udp, std::optional<tcp::acceptor> tcp,
                    std::shared_ptr<const SplitDnsState> state) {
  const auto udp_ex = udp->get_executor();
  asio::co_spawn(udp_ex, run_udp_dns_supervisor(std::move(udp), state),
                 base::report_unexpected_end_of("split DNS UDP task"));
  if (tcp) {
    const auto tcp_ex = tcp->get_executor();
    asio::co_spawn(tcp_ex, serve_tcp_dns(std::move(*tcp), std::move(state)),
                   base::report_unexpected_end_of("split DNS TCP task"));
  }
}

awaitable<void> run_udp_dns_supervisor(std::shared_ptr<udp::socket> socket, std::shared_ptr<const SplitDnsState> state) {
  base::Clock& clock = state->clock;
  for (;;) {
    std::optional<IoError> failed;
    try {
      auto served = co_await serve_udp_dns(socket, state);
      if (!served.ok()) failed = std::move(served).error();
    } catch (const std::exception&) {
      // Ended abnormally: start again at once, like an end without error.
    }
    if (!failed) continue;
    base::err_fmt("velt-dns: UDP serve error ({}), restarting in {} ms", failed->display(), kUdpRestartPause.count());
    co_await clock.sleep_for(kUdpRestartPause);
  }
}

namespace {

// Sends a reply from the receive loop: at once when the socket takes it,
// otherwise by waiting for room (a send error is dropped either way).
awaitable<void> send_reply(udp::socket& socket, base::ByteSpan reply, const udp::endpoint& destination) {
  std::error_code ec;
  socket.send_to(asio::buffer(reply.data(), reply.size()), destination, 0, ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return;
  auto [waited_ec, sent] = co_await socket.async_send_to(asio::buffer(reply.data(), reply.size()), destination,
                                                         use_tuple);
  (void)waited_ec;
  (void)sent;
}

// The task of a request whose reply waits for an upstream lookup.
awaitable<void> upstream_query_task(Bytes request, UpstreamLookup lookup, udp::endpoint source,
                                    std::shared_ptr<const SplitDnsState> state, std::shared_ptr<udp::socket> socket) {
  const Bytes reply = co_await answer_with_upstream(std::move(state), std::move(request), std::move(lookup));
  auto [ec, sent] = co_await socket->async_send_to(asio::buffer(reply), source, use_tuple);
  (void)ec;  // a failed send is dropped
  (void)sent;
}

}  // namespace

awaitable<base::Result<void, IoError>> serve_udp_dns(std::shared_ptr<udp::socket> socket,
                                                      std::shared_ptr<const SplitDnsState> state) {
  // One byte more than the limit tells an oversized datagram (which Linux
  // truncates silently) from one that fits exactly.
  Bytes buffer(kUdpReceiveBufferLen + 1, 0);
  // Receives that find no datagram report it instead of waiting, so that
  // each wake-up takes every datagram already queued (up to a batch).
  std::error_code mode_ec;
  socket->non_blocking(true, mode_ec);
  if (mode_ec) co_return base::err(IoError::from_error_code(mode_ec));
  for (;;) {
    udp::endpoint source;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), source, use_tuple);
    for (std::size_t taken = 0;;) {
      if (ec) {
        if (!connection_reset(ec)) co_return base::err(IoError::from_error_code(ec));
      } else {
        if (n > kUdpReceiveBufferLen) co_return base::err(IoError::from_os(asio::error::message_size));
        const base::ByteSpan request(buffer.data(), n);
        // Replies made from the rules and the pool alone leave from here;
        // only a request that waits for an upstream gets a task of its own.
        auto decided = decide_dns_query(*state, request);
        if (auto* lookup = std::get_if<UpstreamLookup>(&decided)) {
          asio::co_spawn(socket->get_executor(),
                         upstream_query_task(Bytes(request.begin(), request.end()), std::move(*lookup), source,
                                             state, socket),
                         base::report_unexpected_end_of("split DNS upstream query task"));
        } else if (const auto& reply = std::get<std::optional<Bytes>>(decided)) {
          co_await send_reply(*socket, *reply, source);
        }
      }
      if (++taken == kUdpDrainBatch) break;
      n = socket->receive_from(asio::buffer(buffer), source, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    }
  }
}

awaitable<void> serve_tcp_dns(tcp::acceptor listener, std::shared_ptr<const SplitDnsState> state) {
  const auto ex = listener.get_executor();
  for (;;) {
    auto strand = base::make_strand_on(ex);
    auto accepted = co_await platform::accept_retrying(listener, strand, state->clock, "split DNS TCP");
    if (!accepted.ok()) {
      base::err_fmt("velt-dns: TCP accept failed ({}); DNS over TCP stopped",
                    IoError::from_error_code(accepted.error()).display());
      co_return;
    }
    asio::co_spawn(strand, handle_tcp_dns_conn(std::move(accepted).value(), state),
                   base::report_unexpected_end_of("split DNS TCP connection task"));
  }
}

awaitable<void> handle_tcp_dns_conn(tcp::socket stream, std::shared_ptr<const SplitDnsState> state) {
  base::Clock& clock = state->clock;
  std::array<std::uint8_t, 2> prefix{};
  if (!co_await read_exactly_before(stream, asio::buffer(prefix), clock, clock.now() + kTcpReadLimit)) co_return;
  const std::size_t len = base::load_u16_be(prefix.data());
  if (len == 0 || len > kMaxTcpRequestLen) co_return;
  Bytes request(len);
  if (!co_await read_exactly_before(stream, asio::buffer(request), clock, clock.now() + kTcpReadLimit)) co_return;

  const auto reply = co_await answer_dns_query(std::move(state), std::move(request));
  if (!reply) co_return;
  const std::array<std::uint8_t, 2> reply_len{static_cast<std::uint8_t>(reply->size() >> 8),
                                              static_cast<std::uint8_t>(reply->size())};
  const std::array<asio::const_buffer, 2> out{asio::buffer(reply_len), asio::buffer(*reply)};
  auto [ec, n] = co_await asio::async_write(stream, out, use_tuple);
  (void)ec;  // the connection closes either way
  (void)n;
}

}  // namespace velt::dns
