/*
 * Builds rule configs and route queries from short expressions. Rules go through a chained builder
 * that converts to RuleConfig at the end, while queries turn a text target into the address or
 * name that routing matches on.
 */
#pragma once
// Short ways to write routing sections and queries in the rule-set tests.

#include <optional>
#include <string>
#include <vector>

#include "velt/net/ip_text.hpp"
#include "velt/routing/rule_set.hpp"

namespace velt::routing::testing {

// Neither argument is checked, so a test can also write an unknown kind or leave out an upstream.
inline ActionConfig act(std::string kind, std::optional<std::string> upstream = std::nullopt) {
  return ActionConfig{std::move(kind), std::move(upstream)};
}

// Builds a RuleConfig one field at a time: rule().match_port({443}).action(act("direct")).
struct RuleBuilder {
  RuleConfig config;

// The method name doubles as the RuleConfig member it sets. A second call for the same field
// replaces the first list instead of adding to it.
#define VELT_RULE_FIELD(field, type)        \
  RuleBuilder& field(std::vector<type> v) { \
    config.field = std::move(v);            \
    return *this;                           \
  }
  VELT_RULE_FIELD(match_domain_exact, std::string)
  VELT_RULE_FIELD(match_domain_suffix, std::string)
  VELT_RULE_FIELD(match_cidr, std::string)
  VELT_RULE_FIELD(match_port, std::uint16_t)
  VELT_RULE_FIELD(match_process_name, std::string)
  VELT_RULE_FIELD(match_geosite, std::string)
  VELT_RULE_FIELD(match_geoip, std::string)
#undef VELT_RULE_FIELD

  RuleBuilder& action(ActionConfig a) {
    config.action = std::move(a);
    return *this;
  }
  // Copies the config, so one builder can yield several rules.
  operator RuleConfig() const { return config; }
};

inline RuleBuilder rule() { return {}; }

inline const std::vector<std::string>& upstreams() {
  static const std::vector<std::string> ids{"up1", "up2"};
  return ids;
}

// An IP text becomes an address target, anything else a name.
inline RouteQuery query(const std::string& target, std::uint16_t port = 0,
                        std::optional<std::string> process = std::nullopt) {
  // Starts as a name and is replaced only when the text parses, IPv4 being tried before IPv6.
  net::TargetAddr t = net::TargetAddr::from_domain(target);
  if (const auto v4 = net::parse_ipv4(target))
    t = net::TargetAddr::ipv4(*v4);
  else if (const auto v6 = net::parse_ipv6(target))
    t = net::TargetAddr::ipv6(*v6);
  return RouteQuery{std::move(t), port, std::move(process)};
}

inline RouteQuery name_query(const std::string& name, std::uint16_t port = 0) {
  return RouteQuery{net::TargetAddr::from_domain(name), port, std::nullopt};
}

}  // namespace velt::routing::testing
