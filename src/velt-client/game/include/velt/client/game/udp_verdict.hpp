#pragma once
// Where a UDP datagram of VPN mode goes: the one place that decides it. The
// flows ask and carry out the answer:
// - which flow a datagram from the adapter joins, and whether its source
//   counts as a game app: `udp_dispatch_verdict` (udp_dispatch.hpp);
// - a flow's first datagram: local discovery and broadcast traffic never
//   makes a flow (`is_local_discovery_destination`, classifiers.hpp);
//   `first_datagram_screen` drops generic UDP/443 before the owner is looked
//   up; then `udp_flow_verdict` fixes the flow's path (a UDP
//   association in the tunnel, the native side channel, direct egress) or
//   refuses the flow, prints the game policy's lines of that decision, and
//   hands the flow what it keeps for its life (its attributes, the traits of
//   a native or direct flow);
// - each later datagram of a flow on its path: `association_datagram_verdict`,
//   `native_datagram_verdict` or `direct_datagram_verdict`;
// - a datagram of a SOCKS5 UDP association: `socks_datagram_verdict`;
// - the peer a direct socket may send to: `direct_peer_eligible`
//   (classifiers.hpp);
// - a native flow's realtime copy of a datagram:
//   `duplicates_realtime_datagram`; a TCP flow's pin to a degraded upstream:
//   `keeps_degraded_upstream` (classifiers.hpp).
// A verdict names its action and its reason. The game policy's lines of a
// verdict (decision lines, refusals) are printed by the verdict function, or,
// where they depend on how carrying it out goes, by members of the verdict;
// the keyed drop warnings of the flows are the flows' own.
//
// Deciding is pure apart from the lines; the flows do the waiting and the I/O.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/udp.hpp>

#include "velt/base/bytes.hpp"
#include "velt/client/game/classifiers.hpp"
#include "velt/client/game/p2p.hpp"
#include "velt/client/game/policy_log.hpp"
#include "velt/client/routing/route_decision.hpp"
#include "velt/client/config/runtime_config.hpp"
#include "velt/net/target_addr.hpp"

namespace velt::client::game {

inline constexpr std::chrono::seconds kUdpFlowIdlePlain{180};
inline constexpr std::chrono::seconds kUdpFlowIdleRealtimeOverTunnel{240};

// What a flow knows about its first datagram once its target is known.
struct UdpFlowFacts {
  net::TargetAddr target;
  std::uint16_t port = 0;
  base::ByteSpan payload;
  OwnerName owner;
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

enum class UdpAction : std::uint8_t {
  Tunnel,  // a UDP association through `upstream`
  Native,  // the native side channel through `upstream`
  Direct,  // the physical network
  Block,   // the route blocks: nothing is sent
  Drop,    // refused, with the lines of its reason
};

// Why; each names the lines its verdict prints.
enum class UdpReason : std::uint8_t {
  None,
  // Tunnel: an association of its own (realtime traffic, never the shared
  // pool) or one on the shared pool.
  DedicatedAssociation,
  PooledAssociation,
  // Direct: Steam game servers and game discovery, which leave directly even
  // on a tunnel route unless the user named game processes ("direct game"
  // failure lines); a direct route to a target that may go direct.
  DirectGame,
  DirectRoute,
  // Block (a decision line only when a profile applies).
  RouteBlock,
  // Drops of a first datagram:
  // a profile applies but neither native nor tunnelled realtime UDP is on;
  ProfileWithoutPermission,
  // a realtime game on a tunnel route while realtime native UDP is off;
  TurboplayNativeDisabled,
  // a private or local target on a tunnel route ("never_tunnel_udp_drop",
  // also for later datagrams);
  NeverTunnel,
  // a realtime game on a direct route it cannot take;
  DirectEgressUnavailable,
  // other traffic on a direct route it cannot take ("direct_udp_drop", also
  // for later datagrams);
  DirectUdpDrop,
  // a realtime game that cannot use the native side channel;
  NativeUnavailable,
  // a Marathon server on the legacy association path (decision line and
  // refusal).
  LegacyForbidden,
  // Drops of a later datagram:
  // generic UDP/443 ("generic_udp443_drop", also for a first datagram);
  GenericUdp443,
  // a Marathon server on a flow's association: the refusal alone;
  LegacyRefused,
  // a native flow's route now names another upstream (`upstream`);
  UpstreamSwitched,
  // a direct flow's route has become a tunnel through `upstream`.
  CannotSwitchToTunnel,
};

struct UdpVerdict {
  UdpAction action = UdpAction::Drop;
  UdpReason reason = UdpReason::None;
  // The upstream of the association or the native side channel; for
  // UpstreamSwitched and CannotSwitchToTunnel, the one the route names.
  std::string upstream;
  // The flow's traffic is realtime: it announces its dedicated association.
  bool dedicated = false;
  bool operator==(const UdpVerdict&) const = default;
};

// The route decision of a datagram, asked only when the verdict needs it
// (deciding a route may print its line).
using RouteLookup = std::function<RouteTarget()>;

// --- a flow's first datagram --------------------------------------------------

struct NativeFlowTraits;
struct DirectFlowTraits;

// The first datagram's verdict, with the facts and attributes the flow keeps.
struct UdpFlowVerdict : UdpVerdict {
  UdpFlowFacts facts;
  UdpFlowAttributes attributes;

  // Carrying out a Native verdict: a side channel that could not be set up
  // (its decision line and refusal, with the set-up error's text), or one
  // that starts (the profile's decision line, if any).
  void native_setup_failed(GamePolicyLog& log, const RuntimeConfig& config, std::string_view error) const;
  void native_started(GamePolicyLog& log, const RuntimeConfig& config) const;
  // What the native flow (Native) or the direct flow (Direct) knows of
  // itself; the direct flow's is taken while `facts.payload` is the first
  // datagram's.
  NativeFlowTraits native_flow(const RuntimeConfig& config) const;
  DirectFlowTraits direct_flow(const RuntimeConfig& config) const;
};

// The route of a flow's first datagram; `pinned`: the flow is a game app's,
// which stays on a degraded upstream.
using FlowRouteLookup = std::function<RouteTarget(bool pinned)>;

// The flow's path for its first datagram (`facts.payload` is read now), with
// the lines of the decision (report_first_datagram_verdict).
UdpFlowVerdict udp_flow_verdict(const UdpFlowFacts& facts, GamePolicyLog& log, const RuntimeConfig& config,
                                const FlowRouteLookup& route);

// The flow's path. A flow that a profile claims while neither realtime setting
// is on is refused before `route` is asked.
UdpVerdict first_datagram_verdict(const UdpFlowFacts& facts, const UdpFlowAttributes& attributes,
                                  const RuntimeConfig& config, const RouteLookup& route);

// The game policy's lines of a first-datagram verdict: the dedicated
// association line, and the decision lines and refusals of a drop (the keyed
// warnings of NeverTunnel and DirectUdpDrop are the flow's).
void report_first_datagram_verdict(GamePolicyLog& log, const UdpVerdict& verdict, const UdpFlowFacts& facts,
                                   const UdpFlowAttributes& attributes, const RuntimeConfig& config);

// The decision lines and refusals of one drop reason; nothing for the others.
void report_game_drop(GamePolicyLog& log, UdpReason reason, const UdpFlowFacts& facts,
                      const UdpFlowAttributes& attributes, const RuntimeConfig& config);

// A native side channel that could not be set up: its decision line and
// refusal, with the set-up error's text.
void report_native_setup_failure(GamePolicyLog& log, const UdpFlowFacts& facts, const RuntimeConfig& config,
                                 std::string_view error);

// A native side channel that starts: the profile's decision line, if any.
void report_native_start(GamePolicyLog& log, const UdpFlowFacts& facts, const UdpFlowAttributes& attributes,
                         const RuntimeConfig& config);

// "tun-udp: realtime target ... is using VELT UDP_ASSOCIATE (reliable tunnel)".
std::string dedicated_association_line(const net::TargetAddr& target, std::uint16_t port);

// --- screening and later datagrams -----------------------------------------------

// One datagram of a flow, as its flow task sees it.
struct UdpDatagramFacts {
  const net::TargetAddr& target;
  std::uint16_t port;
  base::ByteSpan payload;
};

// A flow's first datagram, before its owner is looked up: GenericUdp443
// drops it (the keyed warning is the flow's); otherwise Tunnel with no
// reason, and the flow goes on to udp_flow_verdict.
UdpVerdict first_datagram_screen(const UdpDatagramFacts& datagram, const RuntimeConfig& config);

// On a UDP association: Tunnel, or a drop (NeverTunnel, LegacyRefused,
// GenericUdp443). A LegacyRefused drop prints its refusal and counts it in
// `refusals`.
UdpVerdict association_datagram_verdict(const UdpDatagramFacts& datagram, const UdpFlowAttributes& attributes,
                                        const RuntimeConfig& config, GameUdpRefusals& refusals);

// What a native flow knows of itself; fixed for its life.
struct NativeFlowTraits {
  std::string upstream;  // the flow's upstream
  OwnerName owner;
  bool dispatcher_game_flag = false;
  // The dispatcher's game flag, or a configured game process.
  bool game_flow = false;
  bool discord = false;
  // The GameP2P machine's settings.
  GameP2pSettings p2p;
};

NativeFlowTraits native_flow_traits(std::string upstream, OwnerName owner, bool dispatcher_game_flag,
                                    const RuntimeConfig& config);

// A later datagram's verdict on the native side channel; the datagram and
// the flow are referred to, not copied.
struct NativeDatagramVerdict : UdpVerdict {
  NativeDatagramVerdict(UdpVerdict verdict, const UdpDatagramFacts& datagram, const NativeFlowTraits& flow)
      : UdpVerdict(std::move(verdict)), datagram(datagram), flow(&flow) {}

  UdpDatagramFacts datagram;
  const NativeFlowTraits* flow;

  // Carrying out a Native verdict: the datagram facts the GameP2P machine
  // looks at, and the profile's decision line, if any, when the datagram
  // goes out natively.
  GameP2pDatagram p2p_datagram(const asio::ip::udp::endpoint& app_source,
                               const asio::ip::udp::endpoint& app_destination) const;
  void native_sent(GamePolicyLog& log, const RuntimeConfig& config) const;
};

// The longest payload a native flow sends twice.
inline constexpr std::size_t kNativeUdpDuplicateMax = 512;

// A native flow's sealed datagram goes out a second time on the same path:
// the dispatcher flagged the flow as a game's, duplicating realtime
// datagrams is on, and the payload is at most kNativeUdpDuplicateMax bytes.
bool duplicates_realtime_datagram(const NativeFlowTraits& flow, std::size_t payload_len, const RuntimeConfig& config);

// On the native side channel: Native (the GameP2P machine has its say
// after), Direct (DirectGame or DirectRoute: a hand-off to the physical
// network), Block, or a drop (GenericUdp443, UpstreamSwitched, NeverTunnel,
// DirectUdpDrop). A blocked target gets nothing, hand-offs included.
NativeDatagramVerdict native_datagram_verdict(const UdpDatagramFacts& datagram, const NativeFlowTraits& flow,
                                              const RuntimeConfig& config, const RouteLookup& route);

// What a direct flow knows of itself; fixed at its start.
struct DirectFlowTraits {
  bool configured_game_process = false;
  // The first datagram was a game discovery query.
  bool opened_by_discovery = false;
};

DirectFlowTraits direct_flow_traits(const OwnerName& owner, base::ByteSpan first_payload,
                                    const RuntimeConfig& config);

// On direct egress: Direct, Block, or a drop (GenericUdp443, NeverTunnel,
// CannotSwitchToTunnel, DirectUdpDrop).
UdpVerdict direct_datagram_verdict(const UdpDatagramFacts& datagram, const DirectFlowTraits& flow,
                                   const RuntimeConfig& config, const RouteLookup& route);

// A datagram of a SOCKS5 UDP association: Tunnel, or LegacyRefused for a
// Marathon server (realtime game traffic never takes a legacy association),
// whose refusal it prints and counts in `refusals`.
UdpVerdict socks_datagram_verdict(const net::TargetAddr& target, std::uint16_t port, const RuntimeConfig& config,
                                  GameUdpRefusals& refusals);

// --- who may go direct -------------------------------------------------------------

// Who asks whether a target may leave directly. The rule is one; the askers
// differ in which of its game clauses apply (kDirectRules).
enum class DirectAsker : std::uint8_t { FirstDatagram, NativeFlow, DirectFlow };

struct DirectRule {
  DirectAsker asker;
  // A game app may send to any public target.
  bool game_app_to_public;
  // A flow opened by a game discovery query may send anything directly.
  bool flow_opened_by_discovery;
};

// - A flow's first datagram: a game app (the dispatcher's game flag or a
//   configured game process) may reach any public target directly.
// - A later datagram of a native flow: the flow already carries the game
//   app's own traffic natively; only game targets are handed off.
// - A later datagram of a direct flow: a configured game process keeps its
//   public targets direct, and a flow that a discovery query opened keeps
//   talking to whatever answered it.
inline constexpr DirectRule kDirectRules[] = {
    {DirectAsker::FirstDatagram, true, false},
    {DirectAsker::NativeFlow, false, false},
    {DirectAsker::DirectFlow, true, true},
};

struct DirectQuestion {
  const net::TargetAddr& target;
  std::uint16_t port;
  base::ByteSpan payload;
  bool game_app = false;
  bool opened_by_discovery = false;
};

// Private or local IPv4 targets, Steam game servers, public game ports, cloud
// game hosts and game discovery always; then the asker's clauses.
bool may_go_direct(DirectAsker asker, const DirectQuestion& question);

}  // namespace velt::client::game
