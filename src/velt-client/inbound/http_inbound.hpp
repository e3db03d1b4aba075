#pragma once
// The HTTP proxy handler behind the mixed inbound port, with the seams its
// tests use: the clock of the head time limit and the tunnel openings.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "tunnel_ops.hpp"
#include "velt/base/bytes.hpp"
#include "velt/base/clock.hpp"
#include "velt/base/result.hpp"
#include "velt/client/inbound/inbound_handlers.hpp"

namespace velt::client {

// Whole-head limit for reading the request head.
inline constexpr auto kHttpHeadTimeLimit = std::chrono::seconds(5);
// The long first-frame wait as the failure texts show it, in seconds.
inline constexpr int kHttpConfirmWaitSecs = 10;

inline constexpr std::string_view kHttpConnectLabel = "open HTTP CONNECT stream";
inline constexpr std::string_view kHttpPlainLabel = "open HTTP proxy stream";


struct HttpInboundEnv {
  base::Clock& clock;  // the head limit and the tunnel openings
  InboundTunnelOps tunnel;
};

// handle_http_proxy_conn with its seams given.
asio::awaitable<InboundResult> serve_http_proxy_conn(asio::ip::tcp::socket client, const InboundShared& shared,
                                                     OwnerName owner_process,
                                                     const HttpInboundEnv& env);

}  // namespace velt::client
