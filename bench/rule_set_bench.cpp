// Rule engine speed: a rule set of 100k domain-suffix rules, 20k CIDR rules
// and a site list of 1k regular expressions, asked about a fixed mix of
// names and addresses; and the longest-prefix tables on their own.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "velt/net/ip_text.hpp"
#include "velt/routing/prefix_table.hpp"
#include "velt/routing/rule_set.hpp"

namespace {

using namespace velt::routing;
using velt::net::format_ipv4;
using velt::net::format_ipv6;
using velt::net::Ipv4Octets;
using velt::net::Ipv6Octets;
using velt::net::TargetAddr;

constexpr int kSuffixRules = 100'000;
constexpr int kCidrRules = 20'000;
constexpr int kRegexEntries = 1'000;
constexpr int kQueries = 8192;

// The callers pick with a literal rng() % 8, so that number must change along with the list.
const char* const kTlds[] = {"com", "net", "org", "io", "de", "co.uk", "cn", "ru"};

// Both length bounds are inclusive and max_len must not be below min_len: for 3 and 12 the length
// is 3 + rng() % 10, which is 3 to 12.
std::string label(std::mt19937& rng, unsigned min_len, unsigned max_len) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  const unsigned len = min_len + rng() % (max_len - min_len + 1);
  std::string s;
  for (unsigned i = 0; i < len; ++i) s += kChars[rng() % 36];
  return s;
}

Ipv4Octets random_v4(std::mt19937& rng) {
  const std::uint32_t v = rng();
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// The first four bytes are fixed, so all these addresses share 2001:db8::/32 and only the other
// twelve vary.
Ipv6Octets random_v6(std::mt19937& rng) {
  Ipv6Octets a{0x20, 0x01, 0x0d, 0xb8};
  for (std::size_t i = 4; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(rng());
  return a;
}

// The member pointer selects which match list receives the value; the rule's other match lists
// stay as RuleConfig leaves them.
RuleConfig single(std::vector<std::string> RuleConfig::*field, std::string value,
                  const char* kind) {
  RuleConfig r;
  (r.*field).push_back(std::move(value));
  r.action = ActionConfig{kind, std::nullopt};
  return r;
}

struct Corpus {
  RuleSet rules;
  std::vector<RouteQuery> mixed;
  std::vector<RouteQuery> names;
  std::vector<RouteQuery> addresses;
  double compile_seconds = 0;
};

Corpus build_corpus() {
  // The fixed seed keeps the corpus the same from run to run. Everything below draws from this one
  // generator, so an added or removed draw changes all the data after it.
  std::mt19937 rng(20261214);
  RoutingConfig config;
  config.default_action = ActionConfig{"proxy", std::string("up")};
  const std::vector<std::string> upstreams{"up"};

  std::vector<std::string> suffixes;
  for (int i = 0; i < kSuffixRules; ++i) {
    std::string s = label(rng, 3, 12) + "." + kTlds[rng() % 8];
    // Every fourth suffix gets one more label in front, so the rules differ in depth.
    if (i % 4 == 0) s = label(rng, 2, 6) + "." + s;
    suffixes.push_back(s);
    config.rules.push_back(single(&RuleConfig::match_domain_suffix, s, i % 2 ? "direct" : "block"));
  }
  std::vector<Ipv4Octets> v4_nets;
  std::vector<Ipv6Octets> v6_nets;
  for (int i = 0; i < kCidrRules; ++i) {
    // One rule in ten is IPv6, which makes 2,000 IPv6 and 18,000 IPv4 rules. IPv6 prefixes run
    // from /32 to /128 and IPv4 ones from /8 to /32. An IPv6 rule that draws /32 covers every
    // address random_v6 can return.
    if (i % 10 == 9) {
      const Ipv6Octets a = random_v6(rng);
      v6_nets.push_back(a);
      config.rules.push_back(single(&RuleConfig::match_cidr,
                                    format_ipv6(a) + "/" + std::to_string(32 + rng() % 97),
                                    "direct"));
    } else {
      const Ipv4Octets a = random_v4(rng);
      v4_nets.push_back(a);
      config.rules.push_back(single(
          &RuleConfig::match_cidr, format_ipv4(a) + "/" + std::to_string(8 + rng() % 25), "block"));
    }
  }
  GeositeList sites;
  sites.tag = "cdn";
  std::string text;
  for (int i = 0; i < kRegexEntries; ++i) {
    text += "regex:(^|\\.)cdn[0-9]*\\." + label(rng, 4, 10) + "\\.(net|com)$\n";
  }
  // A list that fails to parse ends the run, since the figures would otherwise describe a smaller
  // rule set.
  if (!parse_geosite_text(text, sites)) std::abort();
  std::vector<GeositeList> lists;
  lists.push_back(std::move(sites));
  config.rules.push_back(single(&RuleConfig::match_geosite, "cdn", "direct"));

  // Only the compile call lies between the two clock readings; generating the rules and parsing
  // the site list are left out.
  const auto start = std::chrono::steady_clock::now();
  auto compiled = RuleSet::compile(config, upstreams, std::move(lists), std::nullopt);
  const auto stop = std::chrono::steady_clock::now();
  if (!compiled) {
    std::fprintf(stderr, "%s\n", compiled.error().display().c_str());
    std::abort();
  }
  Corpus c{std::move(*compiled), {}, {}, {}, 0};
  c.compile_seconds = std::chrono::duration<double>(stop - start).count();

  // Names: below a listed suffix, unlisted, and deep unlisted names that
  // walk every label and then every site-list expression.
  for (int i = 0; i < kQueries; ++i) {
    std::string name;
    switch (i % 4) {
      case 0: name = "www." + suffixes[rng() % suffixes.size()]; break;
      // This is a listed suffix itself, with no label in front.
      case 1: name = suffixes[rng() % suffixes.size()]; break;
      case 2: name = label(rng, 5, 10) + "." + label(rng, 5, 10) + "." + kTlds[rng() % 8]; break;
      default: name = "a.b.c." + label(rng, 8, 12) + ".example.com"; break;
    }
    c.names.push_back(RouteQuery{TargetAddr::from_domain(name), 443, std::nullopt});
  }
  for (int i = 0; i < kQueries; ++i) {
    // In each twenty queries, two are IPv6, one from a listed network and one random. Of the other
    // eighteen, the eight at odd positions come from listed IPv4 networks and ten are random.
    if (i % 10 == 9) {
      Ipv6Octets a = i % 20 == 19 ? v6_nets[rng() % v6_nets.size()] : random_v6(rng);
      c.addresses.push_back(RouteQuery{TargetAddr::ipv6(a), 443, std::nullopt});
    } else {
      Ipv4Octets a = i % 2 ? v4_nets[rng() % v4_nets.size()] : random_v4(rng);
      c.addresses.push_back(RouteQuery{TargetAddr::ipv4(a), 443, std::nullopt});
    }
  }
  for (int i = 0; i < kQueries; ++i) {
    // Three in five are names. The addresses kept are those where i % 10 is 3, 4, 8 or 9, and only
    // 9 is IPv6, so a quarter of them are IPv6 instead of a tenth.
    c.mixed.push_back(i % 5 < 3 ? c.names[static_cast<std::size_t>(i)]
                                : c.addresses[static_cast<std::size_t>(i)]);
  }
  return c;
}

// The corpus is built once, on the first call, and shared by all benchmarks and threads. The
// callers reach it before their timed loops, so the build is not counted in their results.
Corpus& corpus() {
  static Corpus c = build_corpus();
  return c;
}

void run_decisions(benchmark::State& state, const std::vector<RouteQuery>& queries) {
  const RuleSet& rs = corpus().rules;
  std::size_t i = 0;
  std::size_t decided_by_rule = 0;
  for (auto _ : state) {
    const RouteMatch m = rs.decide(queries[i]);
    decided_by_rule += m.rule.has_value();
    benchmark::DoNotOptimize(m);
    i = (i + 1) % queries.size();
  }
  state.SetItemsProcessed(state.iterations());
  // Share of the queries that a rule (not the default) decided.
  state.counters["rule_hits"] =
      benchmark::Counter(static_cast<double>(decided_by_rule), benchmark::Counter::kAvgIterations);
}

void BM_DecideMixed(benchmark::State& state) { run_decisions(state, corpus().mixed); }
void BM_DecideNames(benchmark::State& state) { run_decisions(state, corpus().names); }
void BM_DecideAddresses(benchmark::State& state) { run_decisions(state, corpus().addresses); }

// Nothing is compiled here: the loop reports the time build_corpus() measured. That is why the
// registration below asks for manual time and a single iteration.
void BM_Compile(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(corpus().compile_seconds);
  state.counters["rules"] = static_cast<double>(corpus().rules.rules.size());
}

// N is the address width in bytes. Prefix lengths start at 8 and reach the full width: 8 to 32 for
// N = 4, 8 to 128 for N = 16.
template <std::size_t N>
void BM_PrefixLookup(benchmark::State& state) {
  std::mt19937 rng(7);
  PrefixTable<N> table;
  std::vector<std::array<std::uint8_t, N>> probes;
  for (int i = 0; i < kCidrRules; ++i) {
    std::array<std::uint8_t, N> a{};
    for (auto& b : a) b = static_cast<std::uint8_t>(rng());
    table.entry(a, static_cast<unsigned>(8 + rng() % (N * 8 - 7)))
        .push_back(static_cast<std::uint32_t>(i));
    probes.push_back(a);
    // The address is drawn anew for a second probe. Probes thus alternate between one inside an
    // inserted prefix and a random one that matches only by chance.
    for (auto& b : a) b = static_cast<std::uint8_t>(rng());
    probes.push_back(a);
  }
  // This comes after the last insertion and before the first lookup; keep that order.
  table.finish();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.longest_match(probes[i]));
    i = (i + 1) % probes.size();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Compile)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecideMixed);
BENCHMARK(BM_DecideNames);
BENCHMARK(BM_DecideAddresses);
// Four threads query the same const rule set at once, each with its own position and hit count,
// all starting at the first query.
BENCHMARK(BM_DecideMixed)->Threads(4);
BENCHMARK_TEMPLATE(BM_PrefixLookup, 4);
BENCHMARK_TEMPLATE(BM_PrefixLookup, 16);

}  // namespace

BENCHMARK_MAIN();
