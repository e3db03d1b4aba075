#pragma once
// The route decision: the rule engine's action for one connection or flow,
// with unknown upstreams replaced by the default and a tripped upstream
// replaced by the fallback unless the flow is pinned to it.

#include <cstdint>
#include <optional>
#include <string>

#include "velt/client/config/runtime_config.hpp"
#include "velt/client/upstream/upstream_pool.hpp"
#include "velt/net/target_addr.hpp"
#include "velt/routing/rule_set.hpp"

namespace velt::client {

struct RouteTarget {
  enum class Kind : std::uint8_t { Direct, Tunnel, Block };
  Kind kind = Kind::Direct;
  std::string upstream;  // Tunnel only

  static RouteTarget direct() { return {Kind::Direct, {}}; }
  static RouteTarget tunnel(std::string id) { return {Kind::Tunnel, std::move(id)}; }
  static RouteTarget block() { return {Kind::Block, {}}; }
  bool operator==(const RouteTarget&) const = default;
};

// Never waits. Every decision passes one line through `route_log`. The
// breakers are read at `now`, by default the time of each upstream's own
// pool clock.
RouteTarget decide_route(const std::optional<std::string>& process_name, const net::TargetAddr& target,
                         std::uint16_t port, const routing::RuleSet& rules, const RuntimeConfig& config,
                         const UpstreamTable& upstreams, bool pinned, std::optional<base::Clock::TimePoint> now = std::nullopt);

}  // namespace velt::client
