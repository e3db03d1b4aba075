#pragma once
// The path of one VPN UDP flow, chosen on its first datagram from plain
// facts (target, payload, owner, the dispatcher's game flag), the
// configuration and the route decision: drop, the native side channel,
// direct egress, or a dedicated or pooled UDP association in the tunnel.
// Choosing is pure; the flow task does the waiting, the I/O and the lines.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velt/base/bytes.hpp"
#include "velt/client/routing/route_decision.hpp"
#include "velt/client/runtime_config.hpp"
#include "velt/veil/twxp.hpp"
#include "vpn/game_classifiers.hpp"

namespace velt::client::game {

inline constexpr std::chrono::seconds kUdpFlowIdlePlain{180};
inline constexpr std::chrono::seconds kUdpFlowIdleRealtimeOverTunnel{240};

// What a flow knows about its first datagram once its target is known.
struct UdpFlowFacts {
  net::TargetAddr target;
  std::uint16_t port = 0;
  base::ByteSpan payload;
  ProcessName owner;
  bool dispatcher_game_flag = false;
};

// Fixed for the flow's life.
struct UdpFlowAttributes {
  bool discord_app = false;
  bool game_app = false;
  std::optional<GameProfile> profile;
  bool realtime_game = false;
  bool realtime_over_tunnel = false;
  std::chrono::seconds idle = kUdpFlowIdlePlain;
  bool operator==(const UdpFlowAttributes&) const = default;
};

UdpFlowAttributes udp_flow_attributes(const UdpFlowFacts& facts, const RuntimeConfig& config);

enum class UdpPath : std::uint8_t {
  Drop,
  Native,                // the native side channel through `upstream`
  DirectGame,            // direct egress that overrides a tunnel route
  DirectPlain,           // direct egress on a direct route
  DedicatedAssociation,  // a UDP association of its own through `upstream`
  PooledAssociation,     // a UDP association on the shared pool of `upstream`
};

// Why a flow is dropped; each names the lines the drop prints.
enum class UdpDrop : std::uint8_t {
  None,
  // A profile applies but neither native nor tunnelled realtime UDP is on.
  ProfileWithoutPermission,
  // The route blocks (a decision line only when a profile applies).
  RouteBlock,
  // A realtime game on a tunnel route while realtime native UDP is off.
  TurboplayNativeDisabled,
  // A private or local target on a tunnel route.
  NeverTunnel,
  // A realtime game on a direct route it cannot take.
  DirectEgressUnavailable,
  // Other traffic on a direct route it cannot take.
  DirectUdpDrop,
  // A realtime game that cannot use the native side channel.
  NativeUnavailable,
  // A Marathon server on the legacy association path.
  LegacyForbidden,
};

struct UdpPathChoice {
  UdpPath path = UdpPath::Drop;
  UdpDrop drop = UdpDrop::None;
  // The upstream of the native side channel or of the association.
  std::string upstream;
  // The flow's traffic is realtime: it announces its dedicated association.
  bool dedicated = false;
  bool operator==(const UdpPathChoice&) const = default;
};

// Before the route is asked: a flow that a profile claims while neither
// realtime setting is on ends here.
std::optional<UdpPathChoice> refuse_before_route(const UdpFlowAttributes& attributes, const RuntimeConfig& config);

// The path for the route the rule engine gave.
UdpPathChoice select_udp_path(const UdpFlowFacts& facts, const UdpFlowAttributes& attributes,
                              const RuntimeConfig& config, const RouteTarget& route);

// The lines of a drop that belong to the game policy (decision lines and
// refusals); the keyed drop warnings (NeverTunnel, DirectUdpDrop) are the
// caller's. Nothing for the other drops.
void report_game_drop(UdpDrop drop, const UdpFlowFacts& facts, const UdpFlowAttributes& attributes,
                      const RuntimeConfig& config);

// A native side channel that could not be set up: its decision line and
// refusal, with the set-up error's text.
void report_native_setup_failure(const UdpFlowFacts& facts, const RuntimeConfig& config, std::string_view error);

// "tun-udp: realtime target ... is using VELT UDP_ASSOCIATE (reliable tunnel)".
std::string dedicated_association_line(const net::TargetAddr& target, std::uint16_t port);

}  // namespace velt::client::game
