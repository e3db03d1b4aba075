#pragma once
// The SOCKS5 handler behind the mixed inbound port, with the seam its tests
// use: the tunnel openings.

#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "tunnel_ops.hpp"
#include "velt/client/inbound/inbound_handlers.hpp"

namespace velt::client {

struct Socks5InboundEnv {
  base::Clock& clock;  // the handshake and early-data limits
  InboundTunnelOps tunnel;
};

// handle_socks5_conn with its seam given.
asio::awaitable<InboundResult> serve_socks5_conn(asio::ip::tcp::socket client, const InboundShared& shared,
                                                 OwnerName owner_process,
                                                 const Socks5InboundEnv& env);

}  // namespace velt::client
