/*
 * Chooses how a flow's UDP leaves: directly, over the native side channel, through a tunnel
 * association, or not at all. udp_flow_attributes settles what is known about the flow;
 * refuse_before_route can then reject it without a route, and select_udp_path combines the
 * attributes with the route into a UdpPathChoice. The order of its tests matters, because the
 * first match wins and also fixes the drop reason. The report functions turn that reason, or a
 * failed native setup, into log lines.
 */
#include "vpn/udp_path.hpp"

#include <fmt/format.h>

#include "velt/client/routing/route_log.hpp"
#include "vpn/game_policy.hpp"

namespace velt::client::game {
namespace {

UdpPathChoice drop(UdpDrop why, bool dedicated = false) { return {UdpPath::Drop, why, {}, dedicated}; }

// Through the tunnel of upstream `x`: the native side channel for realtime
// traffic when it is on, else a UDP association (dedicated for realtime
// traffic, which never falls back to the shared pool).
UdpPathChoice through_tunnel(const UdpFlowFacts& f, const UdpFlowAttributes& a, const RuntimeConfig& config,
                             const std::string& x) {
  const bool realtime = is_realtime_voice_target(f.target, f.port, f.payload, config.native_udp_game_realtime_enabled);
  // Includes realtime_over_tunnel, so such traffic skips the native path and both drops below and
  // ends as a DedicatedAssociation.
  const bool dedicated = realtime || a.discord_app || a.profile.has_value() ||
                         (a.realtime_game && config.native_udp_game_realtime_enabled) || a.realtime_over_tunnel;
  if (config.native_udp_enabled && dedicated && !a.realtime_over_tunnel) return {UdpPath::Native, UdpDrop::None, x, true};
  // Reached by realtime game traffic with native UDP off, or with it on but nothing making the
  // flow dedicated: it is dropped rather than sent through an association.
  if (a.realtime_game && !a.realtime_over_tunnel) return drop(UdpDrop::NativeUnavailable, dedicated);
  if (is_marathon_server_target(config, f.target, f.port) && !a.realtime_over_tunnel) {
    return drop(UdpDrop::LegacyForbidden, dedicated);
  }
  return {dedicated ? UdpPath::DedicatedAssociation : UdpPath::PooledAssociation, UdpDrop::None, x, dedicated};
}

// The game_app test alone depends on the flow's attributes; the others go by address, port, host
// name or payload, so they can hold for a flow with no known owner.
bool direct_eligible(const UdpFlowFacts& f, const UdpFlowAttributes& a) {
  return is_private_or_local_ipv4(f.target) || is_steam_game_server(f.target, f.port) ||
         is_game_port_public_target(f.target, f.port) || (a.game_app && is_public_target(f.target)) ||
         (f.target.kind == net::TargetAddr::Kind::Domain && is_cloud_game_host(f.target.domain, f.port)) ||
         is_game_discovery_payload(f.payload);
}

void drop_decision(const UdpFlowFacts& f, const RuntimeConfig& config, std::string_view why) {
  log_game_policy_decision(config, f.owner, f.target, f.port, GamePolicyDecision::Drop, why);
}

}  // namespace

UdpFlowAttributes udp_flow_attributes(const UdpFlowFacts& f, const RuntimeConfig& config) {
  UdpFlowAttributes a;
  a.discord_app = is_discord_process(f.owner);
  a.game_app = f.dispatcher_game_flag || is_turboplay_process(config, f.owner);
  a.profile = decide_game_profile(config.turboplay_process_names, f.owner, f.target, f.port);
  a.realtime_game = f.dispatcher_game_flag || is_marathon_realtime_target(config, f.owner, f.target, f.port);
  // Needs realtime_game and profile, and idle needs this one, so the assignments keep this order.
  a.realtime_over_tunnel = config.game_realtime_udp_over_tunnel && (a.realtime_game || a.profile.has_value());
  a.idle = a.realtime_over_tunnel ? kUdpFlowIdleRealtimeOverTunnel : kUdpFlowIdlePlain;
  return a;
}

std::optional<UdpPathChoice> refuse_before_route(const UdpFlowAttributes& a, const RuntimeConfig& config) {
  // Either permission is enough. Flows without a profile pass here and get their answer from
  // select_udp_path.
  if (a.profile && !config.native_udp_game_realtime_enabled && !config.game_realtime_udp_over_tunnel) {
    return drop(UdpDrop::ProfileWithoutPermission);
  }
  return std::nullopt;
}

UdpPathChoice select_udp_path(const UdpFlowFacts& f, const UdpFlowAttributes& a, const RuntimeConfig& config,
                              const RouteTarget& route) {
  const bool realtime_native = config.native_udp_game_realtime_enabled;
  switch (route.kind) {
    case RouteTarget::Kind::Block:
      return drop(UdpDrop::RouteBlock);
    case RouteTarget::Kind::Tunnel:
      // Steam game servers and game discovery leave directly unless the
      // user named game processes.
      if (!a.game_app && config.turboplay_process_names.empty() &&
          (is_steam_game_server(f.target, f.port) || is_game_discovery_payload(f.payload))) {
        return {UdpPath::DirectGame, UdpDrop::None, {}, false};
      }
      // Comes before the private-address test, so a realtime game flow to a private address gets a
      // reason that report_game_drop logs; NeverTunnel is passed over there in silence.
      if (a.realtime_game && !realtime_native && !a.realtime_over_tunnel) return drop(UdpDrop::TurboplayNativeDisabled);
      if (is_private_or_local_ipv4(f.target)) return drop(UdpDrop::NeverTunnel);
      return through_tunnel(f, a, config, route.upstream);
    case RouteTarget::Kind::Direct:
      // The three tunnel cases under a direct route use the default upstream, overriding the
      // route.
      if (a.realtime_over_tunnel) return through_tunnel(f, a, config, config.default_upstream);
      // realtime_game on its own is not enough: without a profile or the dispatcher's flag, such a
      // flow goes on to the tests below.
      if ((a.profile || f.dispatcher_game_flag) && realtime_native) {
        return through_tunnel(f, a, config, config.default_upstream);
      }
      // Here realtime_over_tunnel is false and native UDP is on, so through_tunnel returns Native.
      if (a.discord_app && config.native_udp_enabled) return through_tunnel(f, a, config, config.default_upstream);
      if (direct_eligible(f, a)) return {UdpPath::DirectPlain, UdpDrop::None, {}, false};
      // Kept apart from the general drop below because report_game_drop logs this reason and not
      // the general one.
      if (a.realtime_game) return drop(UdpDrop::DirectEgressUnavailable);
      return drop(UdpDrop::DirectUdpDrop);
  }
  return drop(UdpDrop::DirectUdpDrop);
}

void report_game_drop(UdpDrop why, const UdpFlowFacts& f, const UdpFlowAttributes& a, const RuntimeConfig& config) {
  switch (why) {
    case UdpDrop::ProfileWithoutPermission:
    case UdpDrop::NativeUnavailable:
      drop_decision(f, config, reason::kNativeUdpDisabled);
      log_turboplay_udp_unavailable(f.target, f.port, "native UDP is unavailable");
      return;
    case UdpDrop::RouteBlock:
      // Flows without a profile meet a blocked route without a game log line.
      if (a.profile) drop_decision(f, config, reason::kRouteBlock);
      return;
    case UdpDrop::TurboplayNativeDisabled:
      log_turboplay_udp_unavailable(f.target, f.port, "native UDP is disabled for Turboplay");
      return;
    case UdpDrop::DirectEgressUnavailable:
      drop_decision(f, config, reason::kDirectEgressUnavailable);
      log_turboplay_udp_unavailable(f.target, f.port, "direct egress unavailable");
      return;
    case UdpDrop::LegacyForbidden:
      drop_decision(f, config, reason::kLegacyForbidden);
      refuse_legacy_udp_associate(config, f.target, f.port);
      return;
    case UdpDrop::None:
    case UdpDrop::NeverTunnel:
    case UdpDrop::DirectUdpDrop:
      return;
  }
}

// A Native choice carries UdpDrop::None, so a later setup failure cannot go through
// report_game_drop and is logged here with the error text.
void report_native_setup_failure(const UdpFlowFacts& f, const RuntimeConfig& config, std::string_view error) {
  drop_decision(f, config, reason::kNativeUdpUnavailable);
  log_turboplay_udp_unavailable(f.target, f.port, fmt::format("native UDP side-channel unavailable: {}", error));
}

std::string dedicated_association_line(const net::TargetAddr& target, std::uint16_t port) {
  return fmt::format("tun-udp: realtime target {} is using VELT UDP_ASSOCIATE (reliable tunnel)",
                     format_target(target, port));
}

}  // namespace velt::client::game
