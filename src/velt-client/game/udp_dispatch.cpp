#include "velt/client/game/udp_dispatch.hpp"

#include "velt/client/game/classifiers.hpp"

namespace velt::client::game {
namespace {

bool game_flag(const UdpDispatchFacts& f, bool discord, const RuntimeConfig& config, const TrafficClassifiers& c) {
  if (f.game_recent || discord) return !discord;
  if (c.is_turboplay_process(config, f.owner)) return true;
  const auto& dst = f.destination;
  return dst.address().is_v4() && c.has_game_profile_for_address(config, dst.address().to_v4(), dst.port());
}

// Per source, in this order: a per-source port; STUN or DTLS on 443; later
// traffic of a source with recent relay activity that looks like game
// traffic to a public address; a game app's traffic to a public address
// above the privileged ports. IPv6 destinations are always keyed per pair.
bool keyed_per_source(const UdpDispatchFacts& f, const UdpDispatchVerdict& v, const TrafficClassifiers& c) {
  const auto& dst = f.destination;
  if (!dst.address().is_v4()) return false;
  const auto a = dst.address().to_v4();
  const std::uint16_t port = dst.port();
  const bool unspecified = a.to_uint() == 0;
  const bool private_or_local = c.is_private_or_local_address(a);
  if (is_per_source_port(port)) return true;
  if (port == 443 && (c.is_stun_message(f.payload) || c.is_dtls_record(f.payload))) return true;
  if (f.relay_recent && !v.relay && !unspecified && !private_or_local && !is_fake_ip_address(a) &&
      ((f.payload.size() >= 48 && f.payload.size() <= 256) || c.is_stun_message(f.payload) || c.is_game_port(port))) {
    return true;
  }
  return v.game && port >= 1024 && !unspecified && !private_or_local;
}

}  // namespace

UdpDispatchVerdict udp_dispatch_verdict(const UdpDispatchFacts& f, const RuntimeConfig& config,
                                        const TrafficClassifiers& c) {
  UdpDispatchVerdict v;
  v.discord = c.is_discord_process(f.owner);
  v.game = game_flag(f, v.discord, config, c);
  v.relay = c.is_p2p_relay_port(f.destination, f.payload);
  v.game_candidate = !v.relay && c.looks_like_game_packet(f.destination, f.payload);
  v.per_source = keyed_per_source(f, v, c);
  return v;
}

}  // namespace velt::client::game
