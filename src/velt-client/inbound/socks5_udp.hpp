#pragma once
// The relay of one SOCKS5 UDP association: the client's control connection,
// the local UDP socket the client sends its datagrams to, and the tunnel
// stream of the association.

#include <cstdint>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "velt/client/inbound/inbound_handlers.hpp"
#include "velt/veil/veil_mux.hpp"

namespace velt::client {

inline constexpr std::size_t kSocksUdpReceiveBuffer = 65507;

// Serves until the control connection or the stream ends; success when either
// side ended it in order, the error that ended it otherwise.
asio::awaitable<InboundResult> relay_socks5_udp(asio::ip::tcp::socket& control, asio::ip::udp::socket& relay,
                                                veil::MuxStream& stream, std::uint32_t assoc_id,
                                                const InboundShared& shared);

}  // namespace velt::client
