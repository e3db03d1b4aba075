#pragma once
// Hands one UDP reply back to the application as an IPv4/UDP packet on the
// adapter's first lane, with the reply counters.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "velt/base/bytes.hpp"
#include "velt/obs/transport_counters.hpp"
#include "velt/tun/packet.hpp"

namespace velt::client {

// A packet from `from` (IPv4) to the application's `app` address carrying
// `payload`. False when `lane` is closed (one dropped reply is counted in
// `counters`); otherwise the payload's bytes and one sent reply are counted.
// A reply that cannot be built (not IPv4, oversized) is skipped: true.
asio::awaitable<bool> deliver_udp_reply(tun::PacketSender& lane, const asio::ip::udp::endpoint& from,
                                        const asio::ip::udp::endpoint& app, base::ByteSpan payload,
                                        obs::TransportCounters& counters);

}  // namespace velt::client
