/*
 * Turns the rule engine's action into a direct, block or tunnel target and logs the outcome.
 * Direct and block return at once. The other actions pass through three steps in order: check the
 * upstream's name against the configuration, read its breaker, then choose between staying and
 * falling back.
 */
#include "velt/client/routing/route_decision.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "velt/client/routing/route_log.hpp"

namespace velt::client {
namespace {

// Whether the upstream's breaker is open. A busy health record counts as
// healthy for this one decision: the decision never waits.
bool degraded(const UpstreamTable& upstreams, const std::string& id, std::optional<base::Clock::TimePoint> now) {
  auto it = upstreams.find(id);
  // An upstream missing from the table counts as healthy, so the choice stands.
  if (it == upstreams.end()) return false;
  UpstreamPool& pool = *it->second;
  return pool.try_inspect(now ? *now : pool.clock().now()) == UpstreamHealth::Breaker::Open;
}

}  // namespace

RouteTarget decide_route(const std::optional<std::string>& process_name, const net::TargetAddr& target,
                         std::uint16_t port, const routing::RuleSet& rules, const RuntimeConfig& config,
                         const UpstreamTable& upstreams, bool pinned, std::optional<base::Clock::TimePoint> now) {
  const routing::RouteQuery query{target, port, process_name};
  const routing::Action action = rules.decide(query).action;
  const std::string where = format_target(target, port);

  switch (action.kind) {
    case routing::Action::Kind::Direct:
      route_log(fmt::format("route {} -> direct", where));
      return RouteTarget::direct();
    case routing::Action::Kind::Block:
      route_log(fmt::format("route {} -> block", where));
      return RouteTarget::block();
    // A chain is routed like a proxy: only the action's `upstream` is used below.
    case routing::Action::Kind::Proxy:
    case routing::Action::Kind::Chain: break;
  }

  std::string chosen = action.upstream;
  const bool known = std::any_of(config.upstreams.begin(), config.upstreams.end(),
                                 [&](const UpstreamConfig& u) { return u.id == chosen; });
  if (!known) {
    route_log(fmt::format("warn: rule referenced unknown upstream `{}`; using default `{}`", chosen,
                          config.default_upstream));
    // The default takes the same breaker check as a named upstream, so it can still be replaced by
    // the fallback.
    chosen = config.default_upstream;
  }

  if (!degraded(upstreams, chosen, now)) {
    route_log(fmt::format("route {} -> tunnel({})", where, chosen));
    return RouteTarget::tunnel(std::move(chosen));
  }
  // Tested before the fallback, so a pinned flow keeps its upstream even when a fallback is
  // configured. This line lacks the exact text "[DEGRADED]", so route_line_visible() shows it only
  // in verbose mode.
  if (pinned) {
    route_log(fmt::format("route {} -> tunnel({}) [PINNED, degraded, fallback suppressed]", where, chosen));
    return RouteTarget::tunnel(std::move(chosen));
  }
  if (!config.fallback_upstream) {
    route_log(fmt::format("route {} -> tunnel({}) [DEGRADED, no fallback configured]", where, chosen));
    return RouteTarget::tunnel(std::move(chosen));
  }
  const std::string& fallback = *config.fallback_upstream;
  // The fallback's own breaker is not read, so at most one such switch happens. The exact
  // "[DEGRADED]" makes this line visible without verbose mode.
  route_log(fmt::format("route {} -> tunnel({}) [DEGRADED] \xe2\x86\x92 fallback tunnel({})", where, chosen, fallback));
  return RouteTarget::tunnel(fallback);
}

}  // namespace velt::client
