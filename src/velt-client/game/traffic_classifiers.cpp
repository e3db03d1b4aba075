#include "velt/client/game/traffic_classifiers.hpp"

#include "velt/client/game/classifiers.hpp"

namespace velt::client {
namespace {

bool never_discord(const OwnerName&) { return false; }
bool no_profile(const RuntimeConfig&, const asio::ip::address_v4&, std::uint16_t) { return false; }
bool no_relay(const asio::ip::udp::endpoint&, PayloadView) { return false; }
bool no_game_packet(const asio::ip::udp::endpoint&, PayloadView) { return false; }
bool no_game_port(std::uint16_t) { return false; }
std::optional<std::string_view> no_route_block(const asio::ip::address_v4&) { return std::nullopt; }

// Generic UDP/443 (QUIC) when blocking is on: anything to port 443 that is
// neither STUN nor DTLS, and every datagram shorter than 3 bytes.
bool generic_udp443(bool enabled, const net::TargetAddr&, std::uint16_t port, PayloadView payload) {
  if (!enabled || port != 443) return false;
  if (payload.size() < 3) return true;
  return !is_stun_message(payload) && !is_dtls_record(payload);
}

}  // namespace

const TrafficClassifiers& plain_traffic_classifiers() {
  static const TrafficClassifiers plain{
      &never_discord,  &game::is_turboplay_process,    &no_profile,      &no_relay,
      &no_game_packet, &no_game_port,                    &is_stun_message, &is_dtls_record,
      &is_private_or_local_address, &generic_udp443, &no_route_block};
  return plain;
}

}  // namespace velt::client
