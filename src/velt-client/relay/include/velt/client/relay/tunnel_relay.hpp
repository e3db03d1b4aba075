#pragma once
// The relay between a local byte stream (a proxy client's TCP socket, or an
// adapter-side stream in VPN mode) and a tunnel stream, the byte mover of
// every TCP connection that goes through the tunnel.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/base/memory_return.hpp"
#include "velt/base/relay.hpp"
#include "velt/base/result.hpp"
#include "velt/base/strand.hpp"
#include "velt/base/worker_threads.hpp"
#include "velt/client/relay/direct_egress.hpp"
#include "velt/client/relay/relay_ends.hpp"
#include "velt/veil/record_layer.hpp"
#include "velt/veil/transport_frame.hpp"
#include "velt/veil/veil_mux.hpp"
#include "velt/veil/veil_mux_frame.hpp"

namespace velt::client {

// Largest read from the local stream of a relay (one tunnel frame each):
// sized so that a full frame, with its transport and multiplexer headers,
// fills exactly four records, the most a frame can hold whole. Fewer,
// larger frames cost the upstream's reader less per byte.
inline constexpr std::size_t kRelayReadBuffer =
    4 * veil::kMaxRecordPlaintext - veil::kTransportHeaderLen - veil::kMuxHeaderLen;

namespace detail {

template <class LocalStream>
asio::awaitable<base::Result<void, EgressError>> tunnel_relay_body(LocalStream local, veil::MuxStream stream,
                                                                   std::optional<veil::MuxEvent> pending,
                                                                   std::shared_ptr<std::atomic<bool>> abort_flag,
                                                                   obs::TransportCounters& counters) {
  const base::LiveConnection live(co_await asio::this_coro::executor);  // its end may close a burst: see memory_return.hpp
  LocalEnd<LocalStream> local_end(local, kRelayReadBuffer, LocalEnd<LocalStream>::Shutdown::ErrorIgnored,
                                  WrittenCount{counters, obs::Counter::data_bytes_received});
  // Local bytes are read straight into frame payloads, which go to the
  // tunnel without a copy.
  local_end.take_buffers_from([&stream](std::size_t n) { return stream.payload_buffer(n); });
  TunnelEnd tunnel_end(stream, std::move(pending), counters);
  RelayOutcome out = co_await base::relay_both_ways<EgressError>(local_end, tunnel_end);
  switch (out.how) {
    case RelayOutcome::How::Finished:
    case RelayOutcome::How::Cancelled:
      break;
    case RelayOutcome::How::Aborted:
      // The tunnel stream was reset or lost: not the relay's error, but the
      // application must not take the cut transfer for a complete one.
      if (abort_flag) abort_flag->store(true);
      reset_local(local);
      break;
    case RelayOutcome::How::Failed:
      // A stream that can no longer be sent on is a lost stream too.
      if (out.by == 1) reset_local(local);
      co_return base::err(std::move(*out.error));
  }
  co_return base::Result<void, EgressError>{};
}

// Counts a tunnel relay of this process while it lives.
class RelayCount {
 public:
  RelayCount() : live_(count().fetch_add(1, std::memory_order_relaxed) + 1) {}
  ~RelayCount() { count().fetch_sub(1, std::memory_order_relaxed); }
  RelayCount(const RelayCount&) = delete;
  RelayCount& operator=(const RelayCount&) = delete;
  // The relays under way when this one started, itself included.
  std::size_t live() const { return live_; }

 private:
  static std::atomic<std::size_t>& count() {
    static std::atomic<std::size_t> relays{0};
    return relays;
  }
  std::size_t live_;
};

// Whether a new relay runs on a thread apart from its stream's connection,
// given the relays under way (`live`, itself included), the streams of its
// connection (`on_connection`, itself included) and the workers. Apart, the
// connection's driver reads, opens, seals and writes records on its thread
// while the relay moves bytes to and from the local stream on another, so
// the two halves of a transfer run side by side; but every hand-over
// between them wakes the other thread, which only pays while there are
// threads to spare. A transfer apart keeps its relay's thread busy and its
// share of its connection's driver, 1 / `on_connection` of a thread: while
// the relays under way need no more than the workers that way, a new one
// runs apart. So a single busy connection gets all but one of its relays
// apart, and one-stream connections only as many as half the workers.
constexpr bool relay_runs_apart(std::size_t live, std::size_t on_connection, std::size_t workers) {
  const std::size_t shared = on_connection == 0 ? 1 : on_connection;
  return live * (shared + 1) <= workers * shared;
}

// Where a relay runs: where it was started (or the next worker when that
// is its connection's own thread) when it runs apart, else on the thread of
// its stream's connection, where it and the driver hand data to each other
// without waking anyone. Without a worker set, always there.
inline asio::awaitable<asio::any_io_executor> relay_home(const veil::MuxStream& stream, std::size_t live) {
  asio::any_io_executor here = co_await asio::this_coro::executor;
  if (!stream.valid()) co_return here;
  const asio::any_io_executor driver = stream.executor();
  const std::size_t workers = base::worker_count(here);
  if (!relay_runs_apart(live, stream.connection_streams(), workers)) co_return driver;
  for (std::size_t tries = 0; same_context(here, driver) && tries < workers; ++tries) {
    here = base::next_home(here, base::Resident::Accepted);
  }
  co_return here;
}

}  // namespace detail

// Moves bytes between `local` (a TCP socket, or any Asio byte stream with a
// way to shut its sending side down) and a tunnel stream until both
// directions have ended. `pending` is an item the caller already took from
// the stream; it is delivered first. Reads of up to kRelayReadBuffer bytes
// become one tunnel frame each; end of local input sends end-of-stream; the tunnel's
// end-of-stream shuts the local sending side down. A reset, or the loss of
// the tunnel stream, is not an error: the relay ends with success at once,
// sets `abort_flag` when one is given and resets the local stream (linger 0
// for a socket). Both ends are released on return. The bytes moved are
// counted in `counters` (data_bytes_sent, data_bytes_received).
template <class LocalStream>
asio::awaitable<base::Result<void, EgressError>> relay_bidirectional(LocalStream local, veil::MuxStream stream,
                                                                     std::optional<veil::MuxEvent> pending,
                                                                     std::shared_ptr<std::atomic<bool>> abort_flag,
                                                                     obs::TransportCounters& counters) {
  const detail::RelayCount counted;
  const asio::any_io_executor home = co_await detail::relay_home(stream, counted.live());
  LocalStream moved = move_to_context(std::move(local), home);
  co_return co_await asio::co_spawn(
      base::make_strand_on(home),
      detail::tunnel_relay_body(std::move(moved), std::move(stream), std::move(pending), std::move(abort_flag),
                                counters),
      asio::use_awaitable);
}

}  // namespace velt::client
