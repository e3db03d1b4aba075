#pragma once
// The two byte movers every TCP handler ends in: the direct connection to
// the target (connect_direct) and the relay between a local byte stream and
// a tunnel stream (relay_bidirectional). Both count what they move:
// client-to-remote bytes as `data_bytes_sent`, remote-to-client bytes as
// `data_bytes_received`.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/socket_base.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "velt/base/bytes.hpp"
#include "velt/base/io_error.hpp"
#include "velt/base/result.hpp"
#include "velt/obs/transport_counters.hpp"
#include "velt/veil/twxp.hpp"
#include "velt/veil/veil_mux.hpp"

namespace velt::client {

// Copy buffer of each direction of a direct connection.
inline constexpr std::size_t kDirectCopyBuffer = 8192;
// Largest read from the local stream of a relay (one tunnel frame each).
inline constexpr std::size_t kRelayReadBuffer = 32768;

// Why a direct connection or a relay ended badly: a system I/O error (shown
// with its system text) or a tunnel stream error (shown with its own text).
class EgressError {
 public:
  enum class Kind : std::uint8_t { Io, Mux };

  EgressError() = default;
  static EgressError io(base::IoError e) { return EgressError(std::move(e)); }
  static EgressError mux(veil::MuxError e) { return EgressError(std::move(e)); }

  Kind kind() const { return std::holds_alternative<base::IoError>(inner_) ? Kind::Io : Kind::Mux; }
  const base::IoError* io_error() const { return std::get_if<base::IoError>(&inner_); }
  const veil::MuxError* mux_error() const { return std::get_if<veil::MuxError>(&inner_); }

  std::string display() const;
  // `Io(<the I/O error's debug form>)` or `Mux(<the stream error's debug form>)`.
  std::string debug() const;

 private:
  explicit EgressError(base::IoError e) : inner_(std::move(e)) {}
  explicit EgressError(veil::MuxError e) : inner_(std::move(e)) {}
  std::variant<base::IoError, veil::MuxError> inner_;
};

// The two refusals of connect_direct.
base::IoError ipv6_direct_disabled_error();  // "IPv6 direct target is disabled in VELT IPv4-only mode"
base::IoError no_ipv4_resolved_error();      // "no IPv4 addresses resolved"

// Connects to the target over IPv4 (a name through the system resolver, its
// IPv4 answers tried in order; an IPv6 target is refused), writes `initial`,
// then copies both ways until both directions have ended; end of input on
// one side shuts down the sending side of the other. No connect time limit
// of its own. Counts only what a successful copy moved (and `initial`).
asio::awaitable<base::Result<void, EgressError>> connect_direct(asio::ip::tcp::socket client, base::Bytes initial,
                                                                 veil::TargetAddr target, std::uint16_t port);

namespace detail {

// Why a relay ends early: an error, or none when the tunnel stream was reset
// or lost (which ends it with success). The first stop recorded is the
// relay's outcome; the direction that records it then unwinds with
// RelayStopped, which cancels the other.
struct RelayStop {
  std::optional<EgressError> error;
};
struct RelayStopped {};

[[noreturn]] inline void stop_relay(std::optional<RelayStop>& first, RelayStop why) {
  if (!first) first = std::move(why);
  throw RelayStopped{};
}

// Shuts the sending side of a local stream down: a socket's send half, or a
// pipe end's sending side.
template <class S>
std::error_code shutdown_local_send(S& s) {
  std::error_code ec;
  if constexpr (requires(S& x, std::error_code& e) { x.shutdown(asio::socket_base::shutdown_send, e); }) {
    s.shutdown(asio::socket_base::shutdown_send, ec);
  } else {
    s.shutdown_send();
  }
  return ec;
}

inline void count(obs::Counter c, std::size_t n) {
  if (n > 0) obs::transport_counters().add(c, n);
}

// Delivers one tunnel item to the local side; false once the tunnel has
// ended its direction (end-of-stream).
template <class LocalStream>
asio::awaitable<bool> deliver_item(LocalStream& local, veil::MuxItem item, bool& remote_done,
                                   const std::shared_ptr<std::atomic<bool>>& abort_flag,
                                   std::optional<RelayStop>& stop) {
  using asio::experimental::as_tuple;
  if (!item || item->kind == veil::MuxEvent::Kind::Reset) {
    if (abort_flag) abort_flag->store(true);
    stop_relay(stop, RelayStop{});
  }
  if (item->kind == veil::MuxEvent::Kind::Fin) {
    (void)shutdown_local_send(local);  // its failure is not the relay's
    remote_done = true;
    co_return false;
  }
  if (!item->data.empty()) {
    auto [ec, n] = co_await asio::async_write(local, asio::buffer(item->data), as_tuple(asio::use_awaitable));
    if (ec) stop_relay(stop, RelayStop{EgressError::io(base::IoError::from_error_code(ec))});
    count(obs::Counter::data_bytes_received, n);
  }
  co_return true;
}

template <class LocalStream>
asio::awaitable<void> relay_local_to_tunnel(LocalStream& local, veil::MuxStream& stream, bool& local_done,
                                            std::optional<RelayStop>& stop) {
  using asio::experimental::as_tuple;
  base::Bytes buffer(kRelayReadBuffer, 0);
  for (;;) {
    auto [ec, n] = co_await local.async_read_some(asio::buffer(buffer), as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto sent = co_await stream.send(base::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
      if (!sent.ok()) stop_relay(stop, RelayStop{EgressError::mux(std::move(sent).error())});
      count(obs::Counter::data_bytes_sent, n);
      continue;
    }
    if (ec && ec != asio::error::eof) stop_relay(stop, RelayStop{EgressError::io(base::IoError::from_error_code(ec))});
    // End of input: end-of-stream on the tunnel.
    auto closed = co_await stream.close();
    if (!closed.ok()) stop_relay(stop, RelayStop{EgressError::mux(std::move(closed).error())});
    local_done = true;
    co_return;
  }
}

template <class LocalStream>
asio::awaitable<void> relay_tunnel_to_local(LocalStream& local, veil::MuxStream& stream, bool& remote_done,
                                            const std::shared_ptr<std::atomic<bool>>& abort_flag,
                                            std::optional<RelayStop>& stop) {
  for (;;) {
    veil::MuxItem item = co_await stream.recv();
    if (!co_await deliver_item(local, std::move(item), remote_done, abort_flag, stop)) co_return;
  }
}

template <class LocalStream>
asio::awaitable<base::Result<void, EgressError>> relay_body(LocalStream local, veil::MuxStream stream,
                                                            std::optional<veil::MuxEvent> pending,
                                                            std::shared_ptr<std::atomic<bool>> abort_flag) {
  using namespace asio::experimental::awaitable_operators;
  bool local_done = false;
  bool remote_done = false;
  std::optional<RelayStop> stop;
  try {
    if (pending) (void)co_await deliver_item(local, std::move(pending), remote_done, abort_flag, stop);
    // The two directions run side by side until both have ended.
    if (remote_done) {
      co_await relay_local_to_tunnel(local, stream, local_done, stop);
    } else {
      co_await (relay_local_to_tunnel(local, stream, local_done, stop) &&
                relay_tunnel_to_local(local, stream, remote_done, abort_flag, stop));
    }
  } catch (...) {
    if (!stop) throw;
  }
  if (stop && stop->error) co_return base::err(std::move(*stop->error));
  co_return base::Result<void, EgressError>{};
}

}  // namespace detail

// Moves bytes between `local` (a TCP socket, or any Asio byte stream with a
// way to shut its sending side down) and a tunnel stream until both
// directions have ended. `pending` is an item the caller already took from
// the stream; it is delivered first. Reads of up to 32 KiB become one tunnel
// frame each; end of local input sends end-of-stream; the tunnel's
// end-of-stream shuts the local sending side down. A reset, or the loss of
// the tunnel stream, is not an error: the relay ends with success at once
// and sets `abort_flag` when one is given. Both ends are released on return.
template <class LocalStream>
asio::awaitable<base::Result<void, EgressError>> relay_bidirectional(LocalStream local, veil::MuxStream stream,
                                                                     std::optional<veil::MuxEvent> pending,
                                                                     std::shared_ptr<std::atomic<bool>> abort_flag) {
  // Both directions use both ends: keep them on one strand.
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(
      asio::make_strand(ex),
      detail::relay_body(std::move(local), std::move(stream), std::move(pending), std::move(abort_flag)),
      asio::use_awaitable);
}

}  // namespace velt::client
