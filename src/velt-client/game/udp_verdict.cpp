/*
 * Turns the facts about a UDP datagram into a verdict: native path, tunnel, direct, drop or block.
 * For a new flow, udp_flow_verdict derives attributes, asks for the route with them, decides, then
 * reports; the object it returns keeps facts and attributes and later builds the traits of a
 * native or direct flow from them. Later datagrams go through one function per kind of path, and
 * neither a native nor a direct flow is ever moved onto the tunnel. These functions hold no state
 * of their own: what must be remembered between calls sits in the log and refusal objects passed
 * in.
 */
#include "velt/client/game/udp_verdict.hpp"

#include <fmt/format.h>

#include "velt/base/output.hpp"
#include "velt/client/game/policy_log.hpp"
#include "velt/client/routing/route_log.hpp"

namespace velt::client::game {
namespace {

// Only through_tunnel sets `dedicated` on a drop. report_first_datagram_verdict reads it to print
// the association line before a LegacyForbidden refusal.
UdpVerdict drop(UdpReason why, bool dedicated = false) { return {UdpAction::Drop, why, {}, dedicated}; }
UdpVerdict block() { return {UdpAction::Block, UdpReason::RouteBlock, {}, false}; }
UdpVerdict direct(UdpReason why) { return {UdpAction::Direct, why, {}, false}; }

// Through the tunnel of upstream `x`: the native side channel for realtime
// traffic when it is on, else a UDP association (dedicated for realtime
// traffic, which never falls back to the shared pool).
UdpVerdict through_tunnel(const UdpFlowFacts& f, const UdpFlowAttributes& a, const RuntimeConfig& config,
                          const std::string& x) {
  const bool realtime = is_realtime_voice_target(f.target, f.port, f.payload, config.native_udp_game_realtime_enabled);
  // Any one of these earns the flow its own association. A realtime game counts only while
  // realtime native UDP is on; with it off, and without realtime over the tunnel, the flow is
  // refused further down anyway.
  const bool dedicated = realtime || a.discord_app || a.profile.has_value() ||
                         (a.realtime_game && config.native_udp_game_realtime_enabled) || a.realtime_over_tunnel;
  // realtime_over_tunnel keeps a flow off the native channel even when native UDP is on. A Discord
  // flow without it shows the two outcomes: native UDP on gives Native, native UDP off gives
  // Tunnel with DedicatedAssociation.
  if (config.native_udp_enabled && dedicated && !a.realtime_over_tunnel) {
    return {UdpAction::Native, UdpReason::None, x, true};
  }
  // Reached when the native branch was not taken, so a realtime game is refused here instead of
  // sliding into an association. This test stays ahead of the Marathon one because the reason
  // picks the report: a flow matching both is logged as native UDP disabled, not as a forbidden
  // legacy association.
  if (a.realtime_game && !a.realtime_over_tunnel) return drop(UdpReason::NativeUnavailable, dedicated);
  if (is_marathon_server_target(config, f.target, f.port) && !a.realtime_over_tunnel) {
    return drop(UdpReason::LegacyForbidden, dedicated);
  }
  return {UdpAction::Tunnel, dedicated ? UdpReason::DedicatedAssociation : UdpReason::PooledAssociation, x,
          dedicated};
}

// Steam game servers and game discovery leave directly, even on a tunnel
// route, unless the flow is a game app's or the user named game processes.
bool game_hand_off(const net::TargetAddr& target, std::uint16_t port, base::ByteSpan payload, bool game_app,
                   const RuntimeConfig& config) {
  // A non-empty process list turns the hand-off off for all flows, not just those of the named
  // processes; they then follow their route like other traffic.
  return !game_app && config.turboplay_process_names.empty() &&
         (is_steam_game_server(target, port) || is_game_discovery_payload(payload));
}

bool generic_udp443(const UdpDatagramFacts& d, const RuntimeConfig& config) {
  return is_generic_udp443(config.block_udp_443_quic, d.target, d.port, d.payload);
}

// An asker without a row of its own is answered by the first row, so the table must not be empty
// and a new DirectAsker value needs a row to get its own exceptions.
const DirectRule& rule_of(DirectAsker asker) {
  for (const DirectRule& r : kDirectRules) {
    if (r.asker == asker) return r;
  }
  return kDirectRules[0];
}

void drop_decision(GamePolicyLog& log, const UdpFlowFacts& f, const RuntimeConfig& config, std::string_view why) {
  log.log(config, f.owner, f.target, f.port, GamePolicyDecision::Drop, why);
}

// The dispatcher flag holds for the whole flow, while the Marathon test looks at this datagram's
// target, so two datagrams of one flow can get different answers.
bool realtime_game(const UdpDatagramFacts& d, const NativeFlowTraits& flow, const RuntimeConfig& config) {
  return flow.dispatcher_game_flag || is_marathon_realtime_target(config, flow.owner, d.target, d.port);
}

// A native flow's later datagram.
UdpVerdict native_path_verdict(const UdpDatagramFacts& d, const NativeFlowTraits& flow, const RuntimeConfig& config,
                               const RouteLookup& lookup) {
  const RouteTarget route = lookup();
  if (generic_udp443(d, config)) return drop(UdpReason::GenericUdp443);
  if (route.kind == RouteTarget::Kind::Block) return block();
  // Tested after Block and before the route kinds are split, so a blocked route still wins, while
  // a hand-off leaves directly under a tunnel route and a direct route alike.
  if (game_hand_off(d.target, d.port, d.payload, flow.game_flow, config)) return direct(UdpReason::DirectGame);
  if (route.kind == RouteTarget::Kind::Tunnel) {
    // A native flow is bound to the upstream it started on. If it started on A and the route now
    // names B, the datagram is dropped and the verdict carries B, so the caller can see where the
    // route points.
    if (route.upstream != flow.upstream) return {UdpAction::Drop, UdpReason::UpstreamSwitched, route.upstream, false};
    if (is_private_or_local_ipv4(d.target)) return drop(UdpReason::NeverTunnel);
    return {UdpAction::Native, UdpReason::None, flow.upstream, false};
  }
  // A direct route: realtime game traffic (while realtime native UDP is on)
  // and Discord stay on the native path; the rest leaves directly or not at
  // all.
  if ((!realtime_game(d, flow, config) || !config.native_udp_game_realtime_enabled) && !flow.discord) {
    // The last field, opened_by_discovery, is false because native flow traits do not record how
    // the flow was opened; only this datagram's own payload can count as discovery.
    if (may_go_direct(DirectAsker::NativeFlow, {d.target, d.port, d.payload, flow.game_flow, false})) {
      return direct(UdpReason::DirectRoute);
    }
    return drop(UdpReason::DirectUdpDrop);
  }
  return {UdpAction::Native, UdpReason::None, flow.upstream, false};
}

// A Marathon server on a legacy association: refused with its line.
bool legacy_refused(const RuntimeConfig& config, const net::TargetAddr& target, std::uint16_t port,
                    GameUdpRefusals& refusals) {
  // Has a side effect: a match also reports the refusal through `refusals`. Callers must therefore
  // test their own exemptions first, as association_datagram_verdict does with
  // realtime_over_tunnel, or a relayed datagram would be reported as refused.
  if (!is_marathon_server_target(config, target, port)) return false;
  refuse_legacy_udp_associate(config, target, port, refusals);
  return true;
}

}  // namespace

UdpFlowAttributes udp_flow_attributes(const UdpFlowFacts& f, const RuntimeConfig& config) {
  UdpFlowAttributes a;
  const FlowClassification c = classify_flow(config, f.owner, f.target, f.port);
  a.discord_app = c.discord_app;
  a.game_app = f.dispatcher_game_flag || c.configured_game;
  a.profile = c.profile;
  a.realtime_game = f.dispatcher_game_flag || c.marathon_realtime;
  // Reads realtime_game and profile, so both must be set before this line, and the idle time below
  // depends on it in turn. With the setting on, a flow flagged by the dispatcher gets true here
  // and kUdpFlowIdleRealtimeOverTunnel; an ordinary flow gets false and kUdpFlowIdlePlain.
  a.realtime_over_tunnel = config.game_realtime_udp_over_tunnel && (a.realtime_game || a.profile.has_value());
  a.idle = a.realtime_over_tunnel ? kUdpFlowIdleRealtimeOverTunnel : kUdpFlowIdlePlain;
  return a;
}

// Does not repeat the port 443 test, so the datagram has to pass first_datagram_screen beforehand.
UdpVerdict first_datagram_verdict(const UdpFlowFacts& f, const UdpFlowAttributes& a, const RuntimeConfig& config,
                                  const RouteLookup& lookup) {
  // Decided before the lookup: with both realtime settings off, a flow with a profile is refused
  // whatever its route says, even Block.
  if (a.profile && !config.native_udp_game_realtime_enabled && !config.game_realtime_udp_over_tunnel) {
    return drop(UdpReason::ProfileWithoutPermission);
  }
  const RouteTarget route = lookup();
  const bool realtime_native = config.native_udp_game_realtime_enabled;
  switch (route.kind) {
    case RouteTarget::Kind::Block:
      return block();
    case RouteTarget::Kind::Tunnel:
      // Comes before the private address drop, so a discovery payload sent to a local address
      // leaves directly under a tunnel route, while other private targets are dropped.
      if (game_hand_off(f.target, f.port, f.payload, a.game_app, config)) return direct(UdpReason::DirectGame);
      // Both realtime settings are off when this holds, since realtime_over_tunnel follows its
      // setting for a realtime game. Such a flow has no profile either, or it would have been
      // refused before the lookup.
      if (a.realtime_game && !realtime_native && !a.realtime_over_tunnel) {
        return drop(UdpReason::TurboplayNativeDisabled);
      }
      if (is_private_or_local_ipv4(f.target)) return drop(UdpReason::NeverTunnel);
      return through_tunnel(f, a, config, route.upstream);
    case RouteTarget::Kind::Direct:
      // A direct route supplies no upstream to use, so flows pulled into the tunnel from here on
      // take the default one.
      if (a.realtime_over_tunnel) return through_tunnel(f, a, config, config.default_upstream);
      // Being realtime by the Marathon test alone is not enough here. Without a profile or the
      // dispatcher flag, such a flow goes on to ask for direct egress and ends as
      // DirectEgressUnavailable if that is refused.
      if ((a.profile || f.dispatcher_game_flag) && realtime_native) {
        return through_tunnel(f, a, config, config.default_upstream);
      }
      if (a.discord_app && config.native_udp_enabled) return through_tunnel(f, a, config, config.default_upstream);
      if (may_go_direct(DirectAsker::FirstDatagram, {f.target, f.port, f.payload, a.game_app, false})) {
        return direct(UdpReason::DirectRoute);
      }
      // The reason decides whether anything is reported: report_game_drop logs
      // DirectEgressUnavailable but passes over DirectUdpDrop in silence.
      if (a.realtime_game) return drop(UdpReason::DirectEgressUnavailable);
      return drop(UdpReason::DirectUdpDrop);
  }
  // A route kind outside the three cases ends as a drop, never as a send.
  return drop(UdpReason::DirectUdpDrop);
}

void report_first_datagram_verdict(GamePolicyLog& log, const UdpVerdict& v, const UdpFlowFacts& f,
                                   const UdpFlowAttributes& a, const RuntimeConfig& config) {
  // A realtime flow announces its association before the association's own
  // refusal (a Marathon server) is printed.
  if (v.dedicated && (v.reason == UdpReason::DedicatedAssociation || v.reason == UdpReason::LegacyForbidden)) {
    base::err_line(dedicated_association_line(f.target, f.port));
  }
  if (v.action == UdpAction::Drop || v.action == UdpAction::Block) report_game_drop(log, v.reason, f, a, config);
}

void report_game_drop(GamePolicyLog& log, UdpReason why, const UdpFlowFacts& f, const UdpFlowAttributes& a,
                      const RuntimeConfig& config) {
  // Reasons that say nothing about games, such as NeverTunnel or DirectUdpDrop, reach the default
  // and print nothing. A blocked route is logged only for a flow with a profile.
  switch (why) {
    case UdpReason::ProfileWithoutPermission:
    case UdpReason::NativeUnavailable:
      drop_decision(log, f, config, reason::kNativeUdpDisabled);
      log_turboplay_udp_unavailable(f.target, f.port, "native UDP is unavailable", log.refusals());
      return;
    case UdpReason::RouteBlock:
      if (a.profile) drop_decision(log, f, config, reason::kRouteBlock);
      return;
    case UdpReason::TurboplayNativeDisabled:
      log_turboplay_udp_unavailable(f.target, f.port, "native UDP is disabled for Turboplay", log.refusals());
      return;
    case UdpReason::DirectEgressUnavailable:
      drop_decision(log, f, config, reason::kDirectEgressUnavailable);
      log_turboplay_udp_unavailable(f.target, f.port, "direct egress unavailable", log.refusals());
      return;
    case UdpReason::LegacyForbidden:
      drop_decision(log, f, config, reason::kLegacyForbidden);
      refuse_legacy_udp_associate(config, f.target, f.port, log.refusals());
      return;
    default:
      return;
  }
}

UdpVerdict first_datagram_screen(const UdpDatagramFacts& d, const RuntimeConfig& config) {
  if (generic_udp443(d, config)) return drop(UdpReason::GenericUdp443);
  // Tunnel with no upstream and no reason means only that the datagram passed the screen; it does
  // not choose a path.
  return {UdpAction::Tunnel, UdpReason::None, {}, false};
}

UdpFlowVerdict udp_flow_verdict(const UdpFlowFacts& facts, GamePolicyLog& log, const RuntimeConfig& config,
                                const FlowRouteLookup& route) {
  UdpFlowVerdict v;
  v.facts = facts;
  v.attributes = udp_flow_attributes(facts, config);
  // Assigns just the base part of `v`, leaving the facts and attributes set above in place. The
  // attributes must already be filled in, because the route lookup is asked with game_app.
  static_cast<UdpVerdict&>(v) =
      first_datagram_verdict(v.facts, v.attributes, config, [&] { return route(v.attributes.game_app); });
  report_first_datagram_verdict(log, v, v.facts, v.attributes, config);
  return v;
}

void UdpFlowVerdict::native_setup_failed(GamePolicyLog& log, const RuntimeConfig& config,
                                         std::string_view error) const {
  report_native_setup_failure(log, facts, config, error);
}

void UdpFlowVerdict::native_started(GamePolicyLog& log, const RuntimeConfig& config) const {
  report_native_start(log, facts, attributes, config);
}

NativeFlowTraits UdpFlowVerdict::native_flow(const RuntimeConfig& config) const {
  // The upstream is the one through_tunnel put in the verdict; native_path_verdict compares later
  // routes with it.
  return native_flow_traits(upstream, facts.owner, facts.dispatcher_game_flag, config);
}

DirectFlowTraits UdpFlowVerdict::direct_flow(const RuntimeConfig& config) const {
  // Must see the flow's first payload: it decides whether discovery opened the flow, which can let
  // later datagrams out directly when they no longer look like discovery.
  return direct_flow_traits(facts.owner, facts.payload, config);
}

void report_native_setup_failure(GamePolicyLog& log, const UdpFlowFacts& f, const RuntimeConfig& config,
                                 std::string_view error) {
  drop_decision(log, f, config, reason::kNativeUdpUnavailable);
  log_turboplay_udp_unavailable(f.target, f.port, fmt::format("native UDP side-channel unavailable: {}", error),
                                log.refusals());
}

void report_native_start(GamePolicyLog& log, const UdpFlowFacts& f, const UdpFlowAttributes& a,
                         const RuntimeConfig& config) {
  if (a.profile) log.log(config, f.owner, f.target, f.port, a.profile->decision, a.profile->reason);
}

std::string dedicated_association_line(const net::TargetAddr& target, std::uint16_t port) {
  return fmt::format("tun-udp: realtime target {} is using VELT UDP_ASSOCIATE (reliable tunnel)",
                     format_target(target, port));
}

UdpVerdict association_datagram_verdict(const UdpDatagramFacts& d, const UdpFlowAttributes& a,
                                        const RuntimeConfig& config, GameUdpRefusals& refusals) {
  if (is_private_or_local_ipv4(d.target)) return drop(UdpReason::NeverTunnel);
  // Realtime game traffic for a Marathon server never takes a legacy
  // association. A flow that may carry realtime traffic over the tunnel
  // chose this association for it, so its datagrams are relayed.
  if (!a.realtime_over_tunnel && legacy_refused(config, d.target, d.port, refusals)) {
    return drop(UdpReason::LegacyRefused);
  }
  if (generic_udp443(d, config)) return drop(UdpReason::GenericUdp443);
  return {UdpAction::Tunnel, UdpReason::None, {}, false};
}

NativeFlowTraits native_flow_traits(std::string upstream, OwnerName owner, bool dispatcher_game_flag,
                                    const RuntimeConfig& config) {
  NativeFlowTraits t;
  // The owner is read here and on the next line, so both must stay above the move of `owner` into
  // the traits.
  t.game_flow = dispatcher_game_flag || is_turboplay_process(config, owner);
  t.discord = is_discord_process(owner);
  t.upstream = std::move(upstream);
  t.owner = std::move(owner);
  t.dispatcher_game_flag = dispatcher_game_flag;
  t.p2p = GameP2pSettings::from(config);
  return t;
}

NativeDatagramVerdict native_datagram_verdict(const UdpDatagramFacts& d, const NativeFlowTraits& flow,
                                              const RuntimeConfig& config, const RouteLookup& lookup) {
  return {native_path_verdict(d, flow, config, lookup), d, flow};
}

GameP2pDatagram NativeDatagramVerdict::p2p_datagram(const asio::ip::udp::endpoint& app_source,
                                                    const asio::ip::udp::endpoint& app_destination) const {
  return GameP2pDatagram{datagram.target, datagram.port,  datagram.payload, app_source,
                         app_destination, flow->game_flow, flow->discord};
}

bool duplicates_realtime_datagram(const NativeFlowTraits& flow, std::size_t payload_len, const RuntimeConfig& config) {
  // A payload of exactly kNativeUdpDuplicateMax bytes is still duplicated. A Marathon target alone
  // does not qualify; the dispatcher flag is required.
  return flow.dispatcher_game_flag && config.native_udp_duplicate_realtime && payload_len <= kNativeUdpDuplicateMax;
}

void NativeDatagramVerdict::native_sent(GamePolicyLog& log, const RuntimeConfig& config) const {
  // The profile is worked out again from this datagram's own target, as one flow can reach
  // several. Without a profile nothing is logged.
  if (auto profile = decide_game_profile(config.turboplay_process_names, flow->owner, datagram.target, datagram.port)) {
    log.log(config, flow->owner, datagram.target, datagram.port, profile->decision, profile->reason);
  }
}


DirectFlowTraits direct_flow_traits(const OwnerName& owner, base::ByteSpan first_payload,
                                    const RuntimeConfig& config) {
  return DirectFlowTraits{is_turboplay_process(config, owner), is_game_discovery_payload(first_payload)};
}

UdpVerdict direct_datagram_verdict(const UdpDatagramFacts& d, const DirectFlowTraits& flow,
                                   const RuntimeConfig& config, const RouteLookup& lookup) {
  // Tested before the lookup, so a dropped datagram costs no route decision.
  if (generic_udp443(d, config)) return drop(UdpReason::GenericUdp443);
  const RouteTarget route = lookup();
  switch (route.kind) {
    case RouteTarget::Kind::Block:
      return block();
    case RouteTarget::Kind::Tunnel:
      // The flow keeps its path.
      if (is_private_or_local_ipv4(d.target)) return drop(UdpReason::NeverTunnel);
      // A direct flow stays direct for its lifetime. When its route turns to a tunnel, the
      // datagram is dropped and the verdict names the upstream the route asked for.
      return {UdpAction::Drop, UdpReason::CannotSwitchToTunnel, route.upstream, false};
    case RouteTarget::Kind::Direct:
      break;
  }
  const DirectQuestion q{d.target, d.port, d.payload, flow.configured_game_process, flow.opened_by_discovery};
  if (may_go_direct(DirectAsker::DirectFlow, q)) return direct(UdpReason::DirectRoute);
  return drop(UdpReason::DirectUdpDrop);
}

UdpVerdict socks_datagram_verdict(const net::TargetAddr& target, std::uint16_t port, const RuntimeConfig& config,
                                  GameUdpRefusals& refusals) {
  // Applies just the Marathon refusal; private addresses and port 443 are not tested on this path.
  if (legacy_refused(config, target, port, refusals)) return drop(UdpReason::LegacyRefused);
  return {UdpAction::Tunnel, UdpReason::None, {}, false};
}

bool may_go_direct(DirectAsker asker, const DirectQuestion& q) {
  // One matching exception is enough. Two of them also depend on the asker's rule: a game app
  // reaching a public target, and a flow opened by discovery. With the latter enabled, a later
  // datagram passes on the flow's history alone. The kind is checked before `domain` is read, so
  // the cloud host test sees only names.
  const DirectRule& rule = rule_of(asker);
  return is_private_or_local_ipv4(q.target) || is_steam_game_server(q.target, q.port) ||
         is_game_port_public_target(q.target, q.port) ||
         (rule.game_app_to_public && q.game_app && is_public_target(q.target)) ||
         (q.target.kind == net::TargetAddr::Kind::Domain && is_cloud_game_host(q.target.domain, q.port)) ||
         (rule.flow_opened_by_discovery && q.opened_by_discovery) || is_game_discovery_payload(q.payload);
}

}  // namespace velt::client::game
