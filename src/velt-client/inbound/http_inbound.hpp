#pragma once
// The HTTP proxy handler behind the mixed inbound port, with the seams its
// tests use: the clock of the head time limit and the tunnel openings.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "velt/base/bounded_queue.hpp"
#include "velt/base/bytes.hpp"
#include "velt/base/clock.hpp"
#include "velt/base/result.hpp"
#include "velt/client/inbound/inbound_handlers.hpp"
#include "velt/client/upstream/upstream_types.hpp"
#include "velt/veil/twxp.hpp"
#include "velt/veil/veil_mux.hpp"

namespace velt::client {

// Whole-head limit for reading the request head.
inline constexpr auto kHttpHeadTimeLimit = std::chrono::seconds(5);
// The long first-frame wait as the failure texts show it, in seconds.
inline constexpr int kHttpConfirmWaitSecs = 10;

inline constexpr std::string_view kHttpConnectLabel = "open HTTP CONNECT stream";
inline constexpr std::string_view kHttpPlainLabel = "open HTTP proxy stream";

// A tunnel stream together with the id of the upstream that carries it.
struct HttpTunnel {
  std::string upstream;
  TunnelStream tunnel;
};

// How the handler reaches the tunnel. Production binds these to the stream
// openers of the upstream pools; tests put in-process multiplexers behind them.
struct HttpTunnelOps {
  // A stream on the chosen upstream, with the breaker check and one fallback.
  std::function<asio::awaitable<base::Result<HttpTunnel, std::string>>(base::Bytes request, std::string label,
                                                                       std::string upstream)>
      open;
  // A stream on one upstream's pool, retrying transient failures.
  std::function<asio::awaitable<base::Result<TunnelStream, std::string>>(std::string upstream, base::Bytes request,
                                                                         std::string label)>
      open_on;
  // The stream's first item, or a timeout after 10 s (`long_wait`) or 250 ms.
  std::function<asio::awaitable<base::Received<veil::MuxEvent>>(veil::MuxStream& stream, bool long_wait)> first_frame;
};

HttpTunnelOps upstream_tunnel_ops(const InboundShared& shared);

struct HttpInboundEnv {
  base::Clock* clock = nullptr;  // the system clock when null
  HttpTunnelOps tunnel;
};

// handle_http_proxy_conn with its seams given.
asio::awaitable<InboundResult> serve_http_proxy_conn(asio::ip::tcp::socket client, const InboundShared& shared,
                                                     std::optional<std::string> owner_process,
                                                     const HttpInboundEnv& env);

}  // namespace velt::client
