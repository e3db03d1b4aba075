#pragma once
// The compiled rule set: rules in configuration order plus one index per
// kind of condition, built once and read concurrently without locks.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velt/base/result.hpp"
#include "velt/net/cidr.hpp"
#include "velt/net/target_addr.hpp"
#include "velt/routing/action.hpp"
#include "velt/routing/geoip.hpp"
#include "velt/routing/geosite.hpp"
#include "velt/routing/prefix_table.hpp"
#include "velt/routing/routing_config.hpp"
#include "velt/routing/rule_set_error.hpp"

namespace velt::routing {

// The stage that decided a match; 1 to 7 also name the condition kinds.
enum class MatchSource : std::uint8_t {
  ProcessName = 1,
  DomainExact = 2,
  DomainSuffix = 3,
  Cidr = 4,
  Port = 5,
  Geosite = 6,
  Geoip = 7,
  Default = 8,
};
std::string_view match_source_name(MatchSource s);

struct CompiledRule {
  Action action;
  // Declared kinds in the order DomainExact, DomainSuffix, Cidr, Port,
  // ProcessName, Geosite, Geoip; empty when the rule declares one kind.
  std::vector<MatchSource> conditions;
  std::vector<std::string> domain_exact;   // lowercased
  std::vector<std::string> domain_suffix;  // lowercased, dots kept
  std::vector<net::Cidr> cidrs;
  std::vector<std::uint16_t> ports;
  std::vector<std::string> process_names;   // as written
  std::vector<std::uint32_t> geosite_tags;  // positions in geosite_lists
  std::vector<std::string> geoip_codes;     // two upper-case letters
  std::uint32_t index = 0;
};

struct SuffixEntry {
  std::string text;  // lowercased entry, dots kept
  std::uint32_t rule = 0;
  std::uint32_t position = 0;
};

struct SuffixIndexPair {
  std::uint64_t hash = 0;
  std::uint32_t entry = 0;  // position in suffix_entries
};

// Hash -> run of equal-hash pairs in suffix_index, so that the suffix stage
// finds a suffix's candidates with one probe instead of a binary search.
struct SuffixRuns {
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t start = 0;
    std::uint32_t count = 0;  // 0: free slot
  };
  std::vector<Slot> slots;  // open addressing, size a power of two

  void build(const std::vector<SuffixIndexPair>& index);
  // The [start, start + count) range of `hash` in the index; count 0 when
  // no pair has that hash.
  std::pair<std::uint32_t, std::uint32_t> find(std::uint64_t hash) const;
};

struct GeositePair {
  std::uint32_t rule = 0;
  std::uint32_t list = 0;
};

struct GeoipRule {
  std::vector<std::string> codes;
  std::uint32_t rule = 0;
};

struct RouteQuery {
  net::TargetAddr target;
  std::uint16_t port = 0;
  std::optional<std::string> process_name;
};

struct RouteMatch {
  std::optional<std::uint32_t> rule;
  Action action;
  MatchSource source = MatchSource::Default;

  bool operator==(const RouteMatch&) const = default;
};

struct RuleSet {
  Action default_action;
  std::vector<CompiledRule> rules;
  std::vector<std::uint32_t> process_rules;
  std::unordered_map<std::string, std::vector<std::uint32_t>> exact_domains;
  std::vector<SuffixEntry> suffix_entries;
  std::vector<SuffixIndexPair> suffix_index;
  SuffixRuns suffix_runs;
  std::vector<std::uint64_t> adblock_hashes;
  PrefixTableV4 cidr_v4;
  PrefixTableV6 cidr_v6;
  std::vector<GeositeList> geosite_lists;
  std::vector<GeositePair> geosite_pairs;
  std::vector<GeoipRule> geoip_rules;
  std::vector<std::uint32_t> port_rules;
  std::optional<GeoipDatabase> geoip;

  // Compiles the routing section; `geosite_lists` and `geoip` come from the
  // loaders and end up owned by the result.
  static base::Result<RuleSet, RuleSetError> compile(const RoutingConfig& routing_config,
                                                     std::span<const std::string> upstream_ids,
                                                     std::vector<GeositeList> geosite_lists,
                                                     std::optional<GeoipDatabase> geoip);

  // Which action applies to the query and which stage (and rule) decided.
  // Never fails; safe to call from any number of threads at once.
  RouteMatch decide(const RouteQuery& query) const;
};

// Loads the files the section names and compiles it. Without a routing
// section the default action is a proxy through `default_upstream` and
// there are no rules. Fails with one message beginning "routing: ".
base::Result<RuleSet, std::string> build_rule_engine(const std::optional<RoutingConfig>& routing,
                                                     std::string_view default_upstream,
                                                     std::span<const std::string> upstream_ids);

base::Result<void, RuleSetError> validate_action(const ActionConfig& action_config,
                                                 std::span<const std::string> upstream_ids);
// For an action that passed validate_action.
Action action_from_config(const ActionConfig& action_config);
base::Result<net::Cidr, RuleSetError> parse_cidr_parts(std::string_view text);

// FNV-1a 64 over the bytes.
std::uint64_t fnv1a64(std::string_view bytes);

// Whether the suffix entry covers the (lowercased) name.
bool domain_suffix_matches(std::string_view name, std::string_view entry);

// Whether every declared condition of `rule` other than the stage's own
// kind holds for the query.
bool rule_matches(const RuleSet& rule_set, const CompiledRule& rule, MatchSource stage,
                  const RouteQuery& query);

// The first passing rule of the longest stored network that contains the
// address, tried only among that network's rules.
std::optional<RouteMatch> cidr_lookup(const RuleSet& rule_set, const net::Ipv4Octets& addr,
                                      const RouteQuery& query);
std::optional<RouteMatch> cidr_lookup(const RuleSet& rule_set, const net::Ipv6Octets& addr,
                                      const RouteQuery& query);

}  // namespace velt::routing
