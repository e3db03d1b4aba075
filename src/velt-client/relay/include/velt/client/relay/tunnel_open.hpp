#pragma once
// Opening tunnel streams for the connection handlers: a pooled connection
// with a bounded retry for transient multiplexer errors, the upstream's
// circuit breaker steering to the fallback upstream, one try of the other
// upstream on failure, and the bounded wait for a stream's first frame.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "velt/base/bounded_queue.hpp"
#include "velt/base/bytes.hpp"
#include "velt/base/result.hpp"
#include "velt/client/relay/tunnel_open_error.hpp"
#include "velt/client/config/runtime_config.hpp"
#include "velt/client/upstream/upstream_pool.hpp"
#include "velt/client/upstream/upstream_types.hpp"
#include "velt/veil/veil_mux.hpp"

namespace velt::client {

// Stream openings tried on pooled connections per call, and the pause
// before attempt n + 1 (n × this).
inline constexpr int kOpenStreamAttempts = 10;
inline constexpr auto kOpenStreamRetryStep = std::chrono::milliseconds(30);
// How long a new stream waits for its first frame: long when the upstream
// confirms every connect with a first frame (Caps flag 0x20).
inline constexpr auto kFirstFrameWait = std::chrono::milliseconds(250);
inline constexpr auto kFirstFrameLongWait = std::chrono::seconds(10);
inline constexpr std::uint32_t kCapsConfirmsConnect = 0x20;

// A stream on a pooled connection of `pool`. A closed connection counts as
// an upstream failure and is retried, a connection at its stream limit is
// retried without counting, any other refusal (and any acquisition error)
// ends the call at once.
asio::awaitable<base::Result<TunnelStream, TunnelOpenError>> open_stream_with_retry(std::shared_ptr<UpstreamPool> pool,
                                                                                    base::Bytes request,
                                                                                    std::string label);

// The stream and the id of the upstream that carries it.
struct OpenedTunnel {
  std::string upstream;
  TunnelStream stream;
};

// A pooled stream toward `upstream`, or toward the configured fallback while
// `upstream`'s breaker is open or when `upstream` fails; at most two upstreams
// are tried.
asio::awaitable<base::Result<OpenedTunnel, TunnelOpenError>> open_tunnel_stream(base::Bytes request,
                                                                                std::string label,
                                                                                std::string upstream,
                                                                                const UpstreamTable& table,
                                                                                const RuntimeConfig& config);

// As open_tunnel_stream, on a new connection made for this stream alone (the
// stream's `dedicated` keeps it alive).
asio::awaitable<base::Result<OpenedTunnel, TunnelOpenError>> open_dedicated_tunnel_stream(base::Bytes request,
                                                                                          std::string label,
                                                                                          std::string upstream,
                                                                                          const UpstreamTable& table,
                                                                                          const RuntimeConfig& config);

// The stream's first item within 250 ms (10 s with `long_wait`): status Item,
// TimedOut when the time passed first (the stream stays usable), Ended when
// the stream is gone. Timed on the stream's connection clock.
asio::awaitable<base::Received<veil::MuxEvent>> recv_first_frame_timed(veil::MuxStream& stream, bool long_wait);

}  // namespace velt::client
