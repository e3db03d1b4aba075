/*
 * Wraps a reply payload in an IPv4/UDP packet, awaits its hand-over to the lane and books the
 * outcome in the counters.
 */
#include "udp_reply.hpp"

#include "velt/obs/transport_counters.hpp"
#include "velt/tun/device.hpp"
#include "velt/tun/udp_packet.hpp"

namespace velt::client {

asio::awaitable<bool> deliver_udp_reply(tun::PacketSender& lane, const asio::ip::udp::endpoint& from,
                                        const asio::ip::udp::endpoint& app, base::ByteSpan payload,
                                        obs::TransportCounters& counters) {
  // Skipping answers true because false means the lane is closed. The check comes first since
  // to_v4() throws on an IPv6 address.
  if (!from.address().is_v4() || !app.address().is_v4() || payload.size() > tun::kMaxUdpPayload) co_return true;
  auto packet = tun::build_ipv4_udp_packet(from.address().to_v4().to_uint(), from.port(),
                                           app.address().to_v4().to_uint(), app.port(), payload);
  // A truthy result from send_packet is the failure case.
  if (co_await tun::send_packet(lane, tun::TunPacket(std::move(packet)))) {
    counters.add(obs::Counter::tun_udp_replies_dropped, 1);
    co_return false;
  }
  counters.add(obs::Counter::data_bytes_received, payload.size());
  counters.add(obs::Counter::tun_udp_replies_sent, 1);
  co_return true;
}

}  // namespace velt::client
