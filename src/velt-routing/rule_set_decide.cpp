/*
 * Picks the action for one connection by trying ordered stages and stopping at the first rule that
 * fits. Process rules come first, then exact names, suffixes and adblock hashes for a domain or
 * the CIDR tables for an address, then geosite or geoip, then ports, and last the default action.
 * A stage finds candidate rules, and a candidate must still pass its remaining conditions in
 * rule_matches_prepared. The name forms are computed once per query and shared by the stages.
 * SuffixRuns::build has to run before suffix rules can be found.
 */
#include <algorithm>

#include "name_forms.hpp"
#include "velt/base/text.hpp"
#include "velt/routing/rule_set.hpp"

namespace velt::routing {

std::string_view match_source_name(MatchSource s) {
  switch (s) {
    case MatchSource::ProcessName: return "ProcessName";
    case MatchSource::DomainExact: return "DomainExact";
    case MatchSource::DomainSuffix: return "DomainSuffix";
    case MatchSource::Cidr: return "Cidr";
    case MatchSource::Port: return "Port";
    case MatchSource::Geosite: return "Geosite";
    case MatchSource::Geoip: return "Geoip";
    case MatchSource::Default: return "Default";
  }
  return "";
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    // Through unsigned char, a byte such as 0xC3 stays 0xC3. A signed char would widen with ones
    // in the upper 56 bits and give another hash.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

namespace {

bool ends_at_label(std::string_view name, std::string_view entry) {
  return entry.size() < name.size() && name.substr(name.size() - entry.size()) == entry &&
         name[name.size() - entry.size() - 1] == '.';
}

// The query with its name forms computed once.
struct Prepared {
  const RouteQuery& query;
  const std::string* domain = nullptr;
  std::optional<net::Ipv4Octets> v4_value;
  const net::Ipv4Octets* v4 = nullptr;
  const net::Ipv6Octets* v6 = nullptr;
  std::string lower;      // lowercased name, trailing dots kept
  std::string_view bare;  // lowercased name without trailing dots

  explicit Prepared(const RouteQuery& q) : query(q) {
    const net::TargetAddr& t = q.target;
    switch (t.kind) {
      case net::TargetAddr::Kind::Domain:
        domain = &t.domain;
        lower = base::ascii_lowercase(t.domain);
        bare = detail::strip_trailing_dots(lower);
        break;
      case net::TargetAddr::Kind::Ipv4:
        v4_value = net::Ipv4Octets{t.octets[0], t.octets[1], t.octets[2], t.octets[3]};
        v4 = &*v4_value;
        break;
      case net::TargetAddr::Kind::Ipv6: v6 = &t.octets; break;
    }
  }
  // bare views into lower and v4 points into v4_value, so a copy would still refer to the first
  // object's storage. The query is held by reference and must outlive this object.
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
};

// The next shorter suffix of a walk: the text after the first ".", or
// nothing when no "." follows.
bool next_suffix(std::string_view& s) {
  const std::size_t dot = s.find('.');
  if (dot == std::string_view::npos) return false;
  s.remove_prefix(dot + 1);
  return true;
}

std::optional<std::string> country_of(const RuleSet& rs, const Prepared& p) {
  if (!rs.geoip) return std::nullopt;
  if (p.v4) return rs.geoip->country_code(*p.v4);
  if (p.v6) return rs.geoip->country_code(*p.v6);
  return std::nullopt;
}

// A condition holds when at least one of its values fits. A missing input, such as a query without
// a process name, fails the condition and is not a wildcard.
bool condition_holds(const RuleSet& rs, const CompiledRule& rule, MatchSource kind,
                     const Prepared& p) {
  switch (kind) {
    case MatchSource::ProcessName: {
      if (!p.query.process_name) return false;
      const std::string& name = *p.query.process_name;
      return std::any_of(rule.process_names.begin(), rule.process_names.end(),
                         [&](const std::string& n) { return base::ascii_iequals(n, name); });
    }
    case MatchSource::DomainExact:
      // Trailing dots count here, so `example.com.` does not equal an entry `example.com`. Entries
      // must be lowercase to be found.
      return p.domain && std::find(rule.domain_exact.begin(), rule.domain_exact.end(), p.lower) !=
                             rule.domain_exact.end();
    case MatchSource::DomainSuffix:
      return p.domain &&
             std::any_of(rule.domain_suffix.begin(), rule.domain_suffix.end(),
                         [&](const std::string& e) { return domain_suffix_matches(p.lower, e); });
    case MatchSource::Cidr:
      return std::any_of(rule.cidrs.begin(), rule.cidrs.end(), [&](const net::Cidr& c) {
        return (p.v4 && c.contains(*p.v4)) || (p.v6 && c.contains(*p.v6));
      });
    case MatchSource::Port:
      return std::find(rule.ports.begin(), rule.ports.end(), p.query.port) != rule.ports.end();
    case MatchSource::Geosite:
      return p.domain &&
             std::any_of(rule.geosite_tags.begin(), rule.geosite_tags.end(), [&](std::uint32_t t) {
               return geosite_matches(rs.geosite_lists[t], p.lower);
             });
    case MatchSource::Geoip: {
      const auto code = country_of(rs, p);
      return code && std::find(rule.geoip_codes.begin(), rule.geoip_codes.end(), *code) !=
                         rule.geoip_codes.end();
    }
    case MatchSource::Default: return true;
  }
  return false;
}

// The condition of stage is skipped because the calling stage has already matched it. With
// conditions Cidr and Port and stage Cidr, just the port is tested here. A rule with no other
// condition passes.
bool rule_matches_prepared(const RuleSet& rs, const CompiledRule& rule, MatchSource stage,
                           const Prepared& p) {
  for (const MatchSource kind : rule.conditions) {
    if (kind == stage) continue;
    if (!condition_holds(rs, rule, kind, p)) return false;
  }
  return true;
}

RouteMatch decided(const RuleSet& rs, std::uint32_t rule, MatchSource source) {
  return RouteMatch{rule, rs.rules[rule].action, source};
}

template <typename Table, typename Addr>
std::optional<RouteMatch> cidr_lookup_prepared(const RuleSet& rs, const Table& table,
                                               const Addr& addr, const Prepared& p) {
  // Just the list returned here is tried, in its order. When its rules all fail on other
  // conditions the result is empty, and decide goes on to the later stages.
  const std::vector<std::uint32_t>* rules = table.longest_match(addr);
  if (!rules) return std::nullopt;
  for (const std::uint32_t r : *rules) {
    if (rule_matches_prepared(rs, rs.rules[r], MatchSource::Cidr, p)) {
      return decided(rs, r, MatchSource::Cidr);
    }
  }
  return std::nullopt;
}

std::optional<RouteMatch> suffix_stage(const RuleSet& rs, const Prepared& p) {
  if (rs.suffix_index.empty()) return std::nullopt;
  // Longest suffix first: `a.b.com` is looked up as `a.b.com`, `b.com`, then `com`, so a more
  // specific entry wins over a broader one.
  std::string_view s = p.bare;
  do {
    const auto [start, count] = rs.suffix_runs.find(fnv1a64(s));
    for (std::uint32_t i = start; i < start + count; ++i) {
      const SuffixEntry& e = rs.suffix_entries[rs.suffix_index[i].entry];
      // The hash only narrows the search. Without comparing the text, two suffixes that share a
      // hash would be taken for each other.
      if (domain_suffix_matches(p.lower, e.text) &&
          rule_matches_prepared(rs, rs.rules[e.rule], MatchSource::DomainSuffix, p)) {
        return decided(rs, e.rule, MatchSource::DomainSuffix);
      }
    }
  } while (next_suffix(s));
  return std::nullopt;
}

// Here a hash hit alone decides, with no text compared. The binary search needs adblock_hashes in
// ascending order. A listed `ads.com` also blocks `x.ads.com`, which reaches it on the second
// step.
bool adblocked(const RuleSet& rs, const Prepared& p) {
  std::string_view s = p.bare;
  do {
    if (std::binary_search(rs.adblock_hashes.begin(), rs.adblock_hashes.end(), fnv1a64(s))) {
      return true;
    }
  } while (next_suffix(s));
  return false;
}

}  // namespace

namespace {

// The callers keep just the low bits through a mask, so the high bits are folded down first to
// spread the starting slots.
std::size_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

}  // namespace

// Gives each run of equal hashes one slot. Equal hashes must be adjacent in index; a split run
// would take two slots and find would return just the first.
void SuffixRuns::build(const std::vector<SuffixIndexPair>& index) {
  // The mask needs a power of two, and twice the pair count leaves at least half the slots empty,
  // so probing here and in find ends. Five pairs give 8, then 16.
  std::size_t size = 8;
  while (size < index.size() * 2) size *= 2;
  slots.assign(size, Slot{});
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < index.size();) {
    std::size_t j = i;
    while (j < index.size() && index[j].hash == index[i].hash) ++j;
    std::size_t at = mix(index[i].hash) & mask;
    while (slots[at].count != 0) at = (at + 1) & mask;
    slots[at] =
        Slot{index[i].hash, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j - i)};
    i = j;
  }
}

// Answers the run's start and count in the suffix index, or a zero count when the hash is absent.
// An empty slot ends the search because build would have used it for this hash.
std::pair<std::uint32_t, std::uint32_t> SuffixRuns::find(std::uint64_t hash) const {
  if (slots.empty()) return {0, 0};
  const std::size_t mask = slots.size() - 1;
  for (std::size_t at = mix(hash) & mask;; at = (at + 1) & mask) {
    const Slot& s = slots[at];
    if (s.count == 0) return {0, 0};
    if (s.hash == hash) return {s.start, s.count};
  }
}

// Sizes are compared before the dots are stripped, so a name no longer than an unequal entry
// fails. `example.com.` fits the entry `example.com` once stripped.
bool domain_suffix_matches(std::string_view name, std::string_view entry) {
  if (name == entry) return true;
  if (name.size() <= entry.size()) return false;
  name = detail::strip_trailing_dots(name);
  entry = detail::strip_trailing_dots(entry);
  if (name == entry) return true;
  return ends_at_label(name, entry);
}

bool rule_matches(const RuleSet& rule_set, const CompiledRule& rule, MatchSource stage,
                  const RouteQuery& query) {
  return rule_matches_prepared(rule_set, rule, stage, Prepared(query));
}

// addr picks the table entry, while the remaining conditions are tested against query, so both
// have to describe the same target.
std::optional<RouteMatch> cidr_lookup(const RuleSet& rule_set, const net::Ipv4Octets& addr,
                                      const RouteQuery& query) {
  return cidr_lookup_prepared(rule_set, rule_set.cidr_v4, addr, Prepared(query));
}

std::optional<RouteMatch> cidr_lookup(const RuleSet& rule_set, const net::Ipv6Octets& addr,
                                      const RouteQuery& query) {
  return cidr_lookup_prepared(rule_set, rule_set.cidr_v6, addr, Prepared(query));
}

RouteMatch RuleSet::decide(const RouteQuery& query) const {
  const Prepared p(query);

  if (query.process_name && !process_rules.empty()) {
    const std::string& name = *query.process_name;
    for (const std::uint32_t r : process_rules) {
      const auto& names = rules[r].process_names;
      const bool named = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
        return base::ascii_iequals(n, name);
      });
      if (named && rule_matches_prepared(*this, rules[r], MatchSource::ProcessName, p)) {
        return decided(*this, r, MatchSource::ProcessName);
      }
    }
  }

  if (p.domain) {
    if (!exact_domains.empty()) {
      if (const auto it = exact_domains.find(p.lower); it != exact_domains.end()) {
        for (const std::uint32_t r : it->second) {
          if (rule_matches_prepared(*this, rules[r], MatchSource::DomainExact, p)) {
            return decided(*this, r, MatchSource::DomainExact);
          }
        }
      }
    }
    if (auto m = suffix_stage(*this, p)) return *m;
    // Reached when no process, exact or suffix rule has decided, so such a rule can exempt a name
    // from blocking. The result carries no rule index.
    if (!adblock_hashes.empty() && adblocked(*this, p)) {
      return RouteMatch{std::nullopt, Action::block(), MatchSource::DomainSuffix};
    }
  } else if (p.v4) {
    if (auto m = cidr_lookup_prepared(*this, cidr_v4, *p.v4, p)) return *m;
  } else if (p.v6) {
    if (auto m = cidr_lookup_prepared(*this, cidr_v6, *p.v6, p)) return *m;
  }

  if (p.domain) {
    for (const GeositePair& pair : geosite_pairs) {
      if (geosite_matches(geosite_lists[pair.list], p.lower) &&
          rule_matches_prepared(*this, rules[pair.rule], MatchSource::Geosite, p)) {
        return decided(*this, pair.rule, MatchSource::Geosite);
      }
    }
  } else if (geoip) {
    // One country lookup serves all geoip rules; an address without a code skips the stage.
    if (const auto code = country_of(*this, p)) {
      for (const GeoipRule& g : geoip_rules) {
        if (std::find(g.codes.begin(), g.codes.end(), *code) == g.codes.end()) continue;
        if (rule_matches_prepared(*this, rules[g.rule], MatchSource::Geoip, p)) {
          return decided(*this, g.rule, MatchSource::Geoip);
        }
      }
    }
  }

  for (const std::uint32_t r : port_rules) {
    const auto& ports = rules[r].ports;
    if (std::find(ports.begin(), ports.end(), query.port) != ports.end() &&
        rule_matches_prepared(*this, rules[r], MatchSource::Port, p)) {
      return decided(*this, r, MatchSource::Port);
    }
  }

  return RouteMatch{std::nullopt, default_action, MatchSource::Default};
}

}  // namespace velt::routing
