#pragma once
// What the UDP dispatcher decides about one datagram from the adapter before
// handing it to a flow: whether the source counts as a game app, whether the
// datagram is relay traffic or a game P2P candidate, and whether its flow is
// keyed per source or per source and destination. The dispatcher keeps what
// it remembers about sources (recent relay activity, recent game flows, owner
// names) and prints its lines; the decision is made here, through the flow
// engine's traffic tests.

#include <cstdint>

#include <asio/ip/udp.hpp>

#include "velt/client/game/traffic_classifiers.hpp"
#include "velt/client/config/runtime_config.hpp"

namespace velt::client::game {

struct UdpDispatchFacts {
  const asio::ip::udp::endpoint& destination;
  PayloadView payload;
  const OwnerName& owner;
  // The source sent relay traffic within the relay window.
  bool relay_recent = false;
  // The source had a game flow within the game window.
  bool game_recent = false;
};

struct UdpDispatchVerdict {
  // The owner is Discord: the source is never a game source.
  bool discord = false;
  // The game flag: a game source, a configured game process, or a
  // destination a game profile claims.
  bool game = false;
  // Relay traffic (TURN/STUN, voice discovery); else, perhaps, a game P2P
  // candidate.
  bool relay = false;
  bool game_candidate = false;
  // The flow is keyed by its source alone.
  bool per_source = false;
  bool operator==(const UdpDispatchVerdict&) const = default;
};

UdpDispatchVerdict udp_dispatch_verdict(const UdpDispatchFacts& facts, const RuntimeConfig& config,
                                        const TrafficClassifiers& classifiers);

}  // namespace velt::client::game
