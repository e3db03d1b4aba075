#pragma once
// How the proxy handlers reach the tunnel. Production binds these to the
// stream openers of the upstream pools; tests put in-process multiplexers
// behind them.

#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "velt/base/bounded_queue.hpp"
#include "velt/base/bytes.hpp"
#include "velt/base/result.hpp"
#include "velt/client/inbound/inbound_handlers.hpp"
#include "velt/client/relay/tunnel_open.hpp"
#include "velt/client/relay/tunnel_open_error.hpp"
#include "velt/client/upstream/upstream_types.hpp"
#include "velt/veil/veil_mux.hpp"

namespace velt::client {

struct InboundTunnelOps {
  // A stream on the chosen upstream, with the breaker check and one fallback.
  std::function<asio::awaitable<base::Result<OpenedTunnel, TunnelOpenError>>(base::Bytes request, std::string label,
                                                                             std::string upstream)>
      open;
  // As `open`, on a new connection made for this stream alone.
  std::function<asio::awaitable<base::Result<OpenedTunnel, TunnelOpenError>>(base::Bytes request, std::string label,
                                                                             std::string upstream)>
      open_dedicated;
  // A stream on one upstream's pool, retrying transient failures.
  std::function<asio::awaitable<base::Result<TunnelStream, TunnelOpenError>>(std::string upstream, base::Bytes request,
                                                                             std::string label)>
      open_on;
  // The stream's first item, or a timeout after 10 s (`long_wait`) or 250 ms.
  std::function<asio::awaitable<base::Received<veil::MuxEvent>>(veil::MuxStream& stream, bool long_wait)> first_frame;
};

InboundTunnelOps upstream_tunnel_ops(const InboundShared& shared);

}  // namespace velt::client
