#include "velt/client/game/traffic_classifiers.hpp"

#include "velt/base/text.hpp"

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

bool is_stun_message(PayloadView p) {
  if (p.size() < 20) return false;
  if (p[0] > 0x3F) return false;
  const std::size_t length = (std::size_t{p[2]} << 8) | p[3];
  if (length % 4 != 0 || 20 + length > p.size()) return false;
  return p[4] == 0x21 && p[5] == 0x12 && p[6] == 0xA4 && p[7] == 0x42;
}

bool is_dtls_record(PayloadView p) {
  if (p.size() < 3) return false;
  return p[0] >= 20 && p[0] <= 23 && p[1] == 0xFE && (p[2] == 0xFD || p[2] == 0xFF);
}

bool is_private_or_local_target(const TrafficClassifiers& c, const net::TargetAddr& target) {
  if (target.kind != net::TargetAddr::Kind::Ipv4) return false;
  const asio::ip::address_v4 a({target.octets[0], target.octets[1], target.octets[2], target.octets[3]});
  return c.is_private_or_local_address(a);
}

bool is_configured_turboplay_process(const RuntimeConfig& config, const OwnerName& name) {
  if (!name || config.turboplay_process_names.empty()) return false;
  return config.turboplay_process_names.count(base::ascii_lowercase(*name)) != 0;
}

const TrafficClassifiers& plain_traffic_classifiers() {
  static const TrafficClassifiers plain{
      &never_discord,  &is_configured_turboplay_process, &no_profile,      &no_relay,
      &no_game_packet, &no_game_port,                    &is_stun_message, &is_dtls_record,
      &is_private_or_local_address, &generic_udp443, &no_route_block};
  return plain;
}

bool is_fake_ip_address(const asio::ip::address_v4& address) {
  const auto b = address.to_bytes();
  return b[0] == 198 && (b[1] == 18 || b[1] == 19);
}

}  // namespace velt::client
