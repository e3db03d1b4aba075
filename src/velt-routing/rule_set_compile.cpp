/*
 * Turns the routing section into a `RuleSet`, or into the first error met. `build_rule_engine`
 * loads the site lists and the country database and hands them to `RuleSet::compile`, which checks
 * each rule in configuration order, adds it to the per-condition indexes, and then sorts the
 * suffix index and finishes the prefix tables. Indexes name rules and site lists by position, so
 * neither sequence may be reordered once indexing has begun. Strict mode adds a pass over the
 * compiled rules that rejects repeated claims.
 */
#include <fmt/format.h>
#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_set>

#include "file_bytes.hpp"
#include "name_forms.hpp"
#include "velt/base/text.hpp"
#include "velt/routing/adblock.hpp"
#include "velt/routing/rule_set.hpp"

namespace velt::routing {

namespace {

using Kind = RuleSetError::Kind;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The condition kinds a rule declares, in their fixed order.
std::vector<MatchSource> declared_kinds(const RuleConfig& r) {
  std::vector<MatchSource> kinds;
  if (!r.match_domain_exact.empty()) kinds.push_back(MatchSource::DomainExact);
  if (!r.match_domain_suffix.empty()) kinds.push_back(MatchSource::DomainSuffix);
  if (!r.match_cidr.empty()) kinds.push_back(MatchSource::Cidr);
  if (!r.match_port.empty()) kinds.push_back(MatchSource::Port);
  if (!r.match_process_name.empty()) kinds.push_back(MatchSource::ProcessName);
  if (!r.match_geosite.empty()) kinds.push_back(MatchSource::Geosite);
  if (!r.match_geoip.empty()) kinds.push_back(MatchSource::Geoip);
  return kinds;
}

// Checks and normalizes one rule without touching the rule set, so a failure leaves no partial
// index entries for it. The action is checked first, so a rule with both a bad action and no
// conditions reports the action.
base::Result<CompiledRule, RuleSetError> compile_rule(const RuleConfig& in, std::uint32_t index,
                                                      std::span<const std::string> upstream_ids,
                                                      const std::vector<GeositeList>& lists,
                                                      bool have_geoip) {
  CompiledRule rule;
  rule.index = index;
  VELT_TRY(validate_action(in.action, upstream_ids));
  rule.action = action_from_config(in.action);
  rule.conditions = declared_kinds(in);
  if (rule.conditions.empty()) {
    return base::err(RuleSetError::at_rule(Kind::EmptyRule, index));
  }
  if (!in.match_geoip.empty() && !have_geoip) {
    return base::err(RuleSetError::of(Kind::GeoipWithoutDatabase));
  }
  // The stage that finds a rule has already proved its own kind, so a rule with one kind has
  // nothing left to verify. This must follow the emptiness test above, which would otherwise
  // reject such rules as empty.
  if (rule.conditions.size() == 1) rule.conditions.clear();
  for (const auto& d : in.match_domain_exact) rule.domain_exact.push_back(base::ascii_lowercase(d));
  for (const auto& d : in.match_domain_suffix) {
    rule.domain_suffix.push_back(base::ascii_lowercase(d));
  }
  for (const auto& c : in.match_cidr) rule.cidrs.push_back(VELT_TRY(parse_cidr_parts(c)));
  for (const std::uint16_t p : in.match_port) {
    if (p == 0) return base::err(RuleSetError::invalid_port(p));
    rule.ports.push_back(p);
  }
  rule.process_names = in.match_process_name;
  for (const auto& tag : in.match_geosite) {
    // Tags compare case-sensitively. The stored position stays valid because `compile` later moves
    // the whole vector without changing its order.
    const auto it = std::find_if(lists.begin(), lists.end(),
                                 [&](const GeositeList& l) { return l.tag == tag; });
    if (it == lists.end()) return base::err(RuleSetError::with_text(Kind::UnknownGeositeTag, tag));
    rule.geosite_tags.push_back(static_cast<std::uint32_t>(it - lists.begin()));
  }
  for (const auto& code : in.match_geoip) {
    const std::string_view c = base::trim_white_space(code);
    // Surrounding white space is tolerated, so " de " becomes "DE", while "d1" and "deu" fail. The
    // error carries the code as written, untrimmed.
    if (c.size() != 2 || !is_ascii_letter(c[0]) || !is_ascii_letter(c[1])) {
      return base::err(RuleSetError::with_text(Kind::InvalidCountryCode, code));
    }
    rule.geoip_codes.push_back(base::ascii_uppercase(c));
  }
  return rule;
}

// Called once per rule in ascending order, so the rule numbers in each list ascend and an earlier
// rule comes before a later one. Process, port and country conditions add one entry per rule;
// domains, networks and site lists add one per listed value.
void index_rule(RuleSet& rs, const CompiledRule& rule) {
  const std::uint32_t i = rule.index;
  if (!rule.process_names.empty()) rs.process_rules.push_back(i);
  for (const auto& d : rule.domain_exact) rs.exact_domains[d].push_back(i);
  for (std::size_t pos = 0; pos < rule.domain_suffix.size(); ++pos) {
    rs.suffix_entries.push_back({rule.domain_suffix[pos], i, static_cast<std::uint32_t>(pos)});
  }
  for (const auto& c : rule.cidrs) {
    if (c.family == net::IpAddr::Family::V4) {
      // For IPv4, the first four octets of the 16-octet array hold the address.
      PrefixTableV4::Address a{c.address[0], c.address[1], c.address[2], c.address[3]};
      rs.cidr_v4.entry(a, c.prefix).push_back(i);
    } else {
      rs.cidr_v6.entry(c.address, c.prefix).push_back(i);
    }
  }
  if (!rule.ports.empty()) rs.port_rules.push_back(i);
  for (const auto t : rule.geosite_tags) rs.geosite_pairs.push_back({i, t});
  if (!rule.geoip_codes.empty()) rs.geoip_rules.push_back({rule.geoip_codes, i});
}

// Orders the suffixes and builds the hash lookup over them. It runs once, after all rules are
// indexed, because the pairs store positions in `suffix_entries` and a later insertion or sort
// there would make them point at other entries.
void build_suffix_index(RuleSet& rs) {
  std::sort(rs.suffix_entries.begin(), rs.suffix_entries.end(),
            [](const SuffixEntry& a, const SuffixEntry& b) {
              // Longer entries come first, with trailing dots counted in the length; ties go to
              // the earlier rule, then to the earlier position within the rule.
              if (a.text.size() != b.text.size()) return a.text.size() > b.text.size();
              return std::tie(a.rule, a.position) < std::tie(b.rule, b.position);
            });
  for (std::size_t e = 0; e < rs.suffix_entries.size(); ++e) {
    // "example.com." and "example.com" get the same hash and so share a run. An entry made only of
    // dots is left out of the index, though it stays in `suffix_entries`.
    const std::string_view text = detail::strip_trailing_dots(rs.suffix_entries[e].text);
    if (text.empty()) continue;
    rs.suffix_index.push_back({fnv1a64(text), static_cast<std::uint32_t>(e)});
  }
  // Brings equal hashes together, as `suffix_runs` needs contiguous runs. Within a run, ascending
  // entry numbers preserve the longest-first order set above.
  std::sort(rs.suffix_index.begin(), rs.suffix_index.end(),
            [](const SuffixIndexPair& a, const SuffixIndexPair& b) {
              return std::tie(a.hash, a.entry) < std::tie(b.hash, b.entry);
            });
  rs.suffix_runs.build(rs.suffix_index);
}

RuleSetError unreachable(std::uint32_t rule, std::string reason) {
  return RuleSetError::at_rule(Kind::UnreachableRule, rule, std::move(reason));
}

// Strict mode: the same exact domain, network or suffix claimed twice.
base::Result<void, RuleSetError> check_strict(const RuleSet& rs) {
  std::unordered_set<std::string> seen;
  for (const auto& r : rs.rules) {
    for (const auto& d : r.domain_exact) {
      if (!seen.insert(d).second) {
        return base::err(unreachable(r.index, fmt::format("domain_exact `{}` already claimed", d)));
      }
    }
  }
  // The family is part of the key, so an IPv4 entry cannot clash with an IPv6 entry that has the
  // same octets.
  std::set<std::tuple<net::IpAddr::Family, net::Ipv6Octets, std::uint8_t>> networks;
  for (const auto& r : rs.rules) {
    for (const auto& c : r.cidrs) {
      if (!networks.emplace(c.family, c.address, c.prefix).second) {
        return base::err(unreachable(
            r.index, fmt::format("CIDR `{}/{}` already claimed", c.address_text(), c.prefix)));
      }
    }
  }
  // Cleared so that one rule may claim a name as an exact domain and another may claim it as a
  // suffix.
  seen.clear();
  for (const auto& r : rs.rules) {
    for (const auto& s : r.domain_suffix) {
      if (!seen.insert(s).second) {
        return base::err(
            unreachable(r.index, fmt::format("domain_suffix `{}` already claimed", s)));
      }
    }
  }
  return {};
}

}  // namespace

// Kinds are matched case-sensitively. An upstream that is present, even if empty, is an error for
// "block" and "direct"; "proxy" and "chain" need one that appears in `upstream_ids`.
base::Result<void, RuleSetError> validate_action(const ActionConfig& action_config,
                                                 std::span<const std::string> upstream_ids) {
  const std::string& kind = action_config.kind;
  if (kind == "block" || kind == "direct") {
    if (action_config.upstream) return base::err(RuleSetError::of(Kind::UnexpectedUpstream));
    return {};
  }
  if (kind == "proxy" || kind == "chain") {
    if (!action_config.upstream) return base::err(RuleSetError::of(Kind::MissingUpstream));
    const std::string& id = *action_config.upstream;
    if (std::find(upstream_ids.begin(), upstream_ids.end(), id) == upstream_ids.end()) {
      return base::err(RuleSetError::with_text(Kind::UnknownUpstream, id));
    }
    return {};
  }
  return base::err(RuleSetError::with_text(Kind::UnknownActionKind, kind));
}

Action action_from_config(const ActionConfig& a) {
  if (a.kind == "proxy") return Action::proxy(a.upstream.value_or(""));
  if (a.kind == "chain") return Action::chain(a.upstream.value_or(""));
  if (a.kind == "block") return Action::block();
  // Any unrecognized kind would also end up here as direct, which is why callers validate first.
  return Action::direct();
}

base::Result<net::Cidr, RuleSetError> parse_cidr_parts(std::string_view text) {
  if (auto entry = net::parse_cidr(text)) return *entry;
  return base::err(RuleSetError::with_text(Kind::InvalidCidr, std::string(text)));
}

base::Result<RuleSet, RuleSetError> RuleSet::compile(const RoutingConfig& routing_config,
                                                     std::span<const std::string> upstream_ids,
                                                     std::vector<GeositeList> geosite_lists,
                                                     std::optional<GeoipDatabase> geoip) {
  RuleSet rs;
  VELT_TRY(validate_action(routing_config.default_action, upstream_ids));
  rs.default_action = action_from_config(routing_config.default_action);
  auto hashes = load_adblock_hashes(routing_config.adblock_hash_files);
  if (!hashes) {
    return base::err(RuleSetError::file(Kind::AdblockLoad,
                                        detail::path_display(hashes.error().path),
                                        std::move(hashes.error().reason)));
  }
  rs.adblock_hashes = std::move(*hashes);
  rs.rules.reserve(routing_config.rules.size());
  for (std::size_t i = 0; i < routing_config.rules.size(); ++i) {
    CompiledRule rule =
        VELT_TRY(compile_rule(routing_config.rules[i], static_cast<std::uint32_t>(i), upstream_ids,
                              geosite_lists, geoip.has_value()));
    // Must come before the move below, which would leave `rule` without the lists that indexing
    // reads.
    index_rule(rs, rule);
    rs.rules.push_back(std::move(rule));
  }
  build_suffix_index(rs);
  // All networks are in by now; adding a new one after this would send lookups back to probing
  // each stored length in turn.
  rs.cidr_v4.finish();
  rs.cidr_v6.finish();
  if (routing_config.strict) VELT_TRY(check_strict(rs));
  // Moved only after the loop, because `compile_rule` searches these lists for tags and asks
  // whether a database is present.
  rs.geosite_lists = std::move(geosite_lists);
  rs.geoip = std::move(geoip);
  return rs;
}

base::Result<RuleSet, std::string> build_rule_engine(const std::optional<RoutingConfig>& routing,
                                                     std::string_view default_upstream,
                                                     std::span<const std::string> upstream_ids) {
  RoutingConfig fallback;
  // The fallback goes through the same validation as a configured action, so a `default_upstream`
  // missing from `upstream_ids` fails as an unknown upstream.
  if (!routing) fallback.default_action = ActionConfig{"proxy", std::string(default_upstream)};
  const RoutingConfig& config = routing ? *routing : fallback;

  std::vector<GeositeList> lists;
  lists.reserve(config.geosite_files.size());
  // Load order fixes the positions that compiled rules store as `geosite_tags`.
  for (const auto& path : config.geosite_files) {
    auto list = load_geosite_file(path);
    if (!list) {
      return base::err(
          RuleSetError::file(Kind::GeositeLoad, detail::path_display(path), std::move(list).error())
              .display());
    }
    lists.push_back(std::move(*list));
  }
  // Unique tags make the first match in `compile_rule` the only one; without this check a second
  // list with the same tag could never be chosen.
  if (auto tags = check_geosite_tags(lists); !tags) {
    return base::err(RuleSetError::file(Kind::GeositeLoad, detail::path_display(tags.error().path),
                                        tags.error().reason)
                         .display());
  }
  std::optional<GeoipDatabase> geoip;
  // An empty path counts as no database. The build then succeeds unless some rule has a country
  // condition, which fails with `GeoipWithoutDatabase`.
  if (config.geoip_db_path && !config.geoip_db_path->empty()) {
    auto db = open_geoip_database(*config.geoip_db_path);
    if (!db) {
      return base::err(
          RuleSetError::file(Kind::GeoipLoad, *config.geoip_db_path, std::move(db).error())
              .display());
    }
    geoip = std::move(*db);
  }
  auto rs = RuleSet::compile(config, upstream_ids, std::move(lists), std::move(geoip));
  if (!rs) return base::err(rs.error().display());
  return std::move(*rs);
}

}  // namespace velt::routing
