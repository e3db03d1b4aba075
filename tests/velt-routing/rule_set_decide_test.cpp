/*
 * Checks which rule RuleSet::decide picks for a connection and which kind of match it credits. The
 * local compile() builds a set from rules, site lists, a country database and hash files, and
 * expect_rows() runs a table of queries against it. The lookup goes through stages by kind of
 * match, and a rule found in one stage must also meet its other conditions, or the search goes on.
 * If nothing fits, the default action is returned without a rule number. The set is only read
 * after it is built, which the last test relies on when four threads share one.
 */
#include <gtest/gtest.h>

#include <thread>

#include "routing_fixtures.hpp"
#include "rule_set_test_support.hpp"
#include "velt/routing/rule_set.hpp"

namespace velt::routing {
namespace {

using testing::act;
using testing::name_query;
using testing::query;
using testing::rule;
using testing::upstreams;

// The default is a proxy through `up2`, which no rule in these tests uses, so a result that names
// it can only come from the default.
RuleSet compile(std::vector<RuleConfig> rules, std::vector<GeositeList> lists = {},
                std::optional<GeoipDatabase> geoip = std::nullopt,
                std::vector<std::filesystem::path> adblock = {}) {
  RoutingConfig c;
  c.default_action = act("proxy", "up2");
  c.rules = std::move(rules);
  c.adblock_hash_files = std::move(adblock);
  auto rs = RuleSet::compile(c, upstreams(), std::move(lists), std::move(geoip));
  EXPECT_TRUE(rs) << rs.error().display();
  return std::move(*rs);
}

// One query with its expected outcome. An empty `rule` means that no rule decided, and `source`
// then tells the default from a hash list hit.
struct Row {
  RouteQuery q;
  std::optional<std::uint32_t> rule;
  MatchSource source;
};

// The action is not part of a row: it is looked up from the expected rule, or is the set's default
// where there is none.
void expect_rows(const RuleSet& rs, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    const std::string label = row.q.target.display() + ":" + std::to_string(row.q.port);
    const RouteMatch m = rs.decide(row.q);
    EXPECT_EQ(m.rule, row.rule) << label;
    EXPECT_EQ(m.source, row.source) << label << " decided by " << match_source_name(m.source);
    const Action want = row.rule ? rs.rules[*row.rule].action : rs.default_action;
    // A suffix match without a rule number is a hash list hit. Its action is block, which belongs
    // neither to a rule nor to the default, so `want` would be the wrong yardstick.
    if (row.source != MatchSource::DomainSuffix || row.rule) {
      EXPECT_EQ(m.action, want) << label;
    }
  }
}

// Short names that keep the tables below readable.
constexpr auto Default = MatchSource::Default;
constexpr auto ProcessName = MatchSource::ProcessName;
constexpr auto DomainExact = MatchSource::DomainExact;
constexpr auto DomainSuffix = MatchSource::DomainSuffix;
constexpr auto Cidr = MatchSource::Cidr;
constexpr auto Port = MatchSource::Port;
constexpr auto Geosite = MatchSource::Geosite;
constexpr auto Geoip = MatchSource::Geoip;

// Process name comes before exact name, exact name before suffix, and suffix before port, whatever
// the rule numbers.
TEST(RuleSetDecide, StageOrderBeatsRuleOrder) {
  const auto rs = compile({
      rule().match_domain_suffix({"b.c"}).action(act("chain", "up1")),
      rule().match_domain_exact({"a.b.c"}).action(act("direct")),
      rule().match_process_name({"Chrome.EXE"}).action(act("block")),
      rule().match_port({443}).action(act("proxy", "up1")),
  });
  // The first query fits all four rules and goes to rule 2 by its process. With `chrome` instead
  // of `chrome.exe` the process no longer fits, since the whole name is compared, though without
  // regard to case; the exact name in rule 1 then wins over the suffix in rule 0.
  expect_rows(rs, {
                      {query("a.b.c", 443, "chrome.exe"), 2, ProcessName},
                      {query("10.0.0.1", 443, "CHROME.EXE"), 2, ProcessName},
                      {query("a.b.c", 443, "chrome"), 1, DomainExact},
                      {query("a.b.c", 443), 1, DomainExact},
                      {query("x.b.c", 443), 0, DomainSuffix},
                      {query("x.d", 443), 3, Port},
                      {query("10.0.0.1", 443), 3, Port},
                      {query("x.d", 80), std::nullopt, Default},
                  });
}

// Among suffixes the longest goes first, and rule order only settles a tie.
TEST(RuleSetDecide, SuffixSpecificityBeatsRuleOrder) {
  const auto rs = compile({
      rule().match_domain_suffix({"b.c"}).action(act("direct")),
      rule().match_domain_suffix({"x.b.c"}).action(act("block")),
      rule().match_domain_suffix({"b.c"}).action(act("proxy", "up1")),
  });
  // a.x.b.c fits both `b.c` and `x.b.c` and goes to rule 1 for the longer text. a.b.c fits rules 0
  // and 2 equally, so the earlier one takes it. In xb.c no dot stands before `b.c`, so it is a
  // different name and not one below it.
  expect_rows(rs, {
                      {query("a.x.b.c"), 1, DomainSuffix},
                      {query("x.b.c"), 1, DomainSuffix},
                      {query("a.b.c"), 0, DomainSuffix},
                      {query("B.C"), 0, DomainSuffix},
                      {query("xb.c"), std::nullopt, Default},
                      {query("ab.c"), std::nullopt, Default},
                      {query("c"), std::nullopt, Default},
                  });
}

TEST(RuleSetDecide, OtherConditionsAreCheckedInEveryStage) {
  const auto rs = compile({
      rule().match_domain_suffix({"b.c"}).match_port({443}).action(act("direct")),
      rule().match_cidr({"10.0.0.0/8"}).action(act("direct")),
      rule().match_cidr({"10.1.0.0/16"}).match_port({443}).action(act("block")),
      rule().match_domain_suffix({"p.c"}).match_process_name({"app"}).action(act("block")),
  });
  expect_rows(rs, {
                      {query("a.b.c", 443), 0, DomainSuffix},
                      // Fails its port in the suffix stage and again in the port stage.
                      {query("a.b.c", 80), std::nullopt, Default},
                      // Only the longest stored network's rules are tried.
                      {query("10.1.2.3", 80), std::nullopt, Default},
                      {query("10.1.2.3", 443), 2, Cidr},
                      {query("10.2.0.1", 80), 1, Cidr},
                      {query("11.0.0.1", 80), std::nullopt, Default},
                      {query("x.p.c"), std::nullopt, Default},
                      {query("x.p.c", 0, "App"), 3, ProcessName},
                      {query("x.p.c", 0, "other"), std::nullopt, Default},
                  });
}

// Shows what case, trailing dots and names that look like addresses do to a lookup.
TEST(RuleSetDecide, NameForms) {
  const auto rs = compile({
      rule().match_domain_exact({"a.b.c"}).action(act("direct")),
      rule().match_domain_suffix({"b.c"}).action(act("block")),
      rule().match_domain_suffix({"t.c."}).action(act("block")),
      rule().match_cidr({"10.0.0.0/8"}).action(act("direct")),
      rule().match_domain_exact({"dot.c."}).action(act("direct")),
  });
  // A.B.C is lowered to a.b.c and found as an exact name. A.B.C. keeps its dot, misses that entry
  // and falls through to the suffix `b.c` of rule 1. query() turns text that spells an address
  // into an address, while name_query() keeps it a name, so only the former can reach the network
  // of rule 3.
  expect_rows(rs, {
                      {query("A.B.C"), 0, DomainExact},
                      // Trailing dots are kept for exact names, not for suffixes.
                      {query("A.B.C."), 1, DomainSuffix},
                      {query("dot.c."), 4, DomainExact},
                      // An entry written with a trailing dot covers names below it
                      // and the dotted name, but not the bare name.
                      {query("a.t.c"), 2, DomainSuffix},
                      {query("t.c."), 2, DomainSuffix},
                      {query("t.c"), std::nullopt, Default},
                      // A name that spells an address is still a name.
                      {name_query("10.1.2.3"), std::nullopt, Default},
                      {query("10.1.2.3"), 3, Cidr},
                      {name_query(""), std::nullopt, Default},
                      {name_query("..."), std::nullopt, Default},
                  });
}

// Calls the suffix comparison by itself, without a rule set, on pairs of name and entry.
TEST(DomainSuffixMatches, Table) {
  struct Case {
    const char* name;
    const char* entry;
    bool covers;
  };
  // A match has to begin at a label boundary: ab.c ends in `b.c`, but the character before it is
  // `a`, not a dot. For a..b and `.b` that character is the first of the two dots, so the entry
  // covers the name.
  const Case cases[] = {
      {"b.c", "b.c", true},   {"a.b.c", "b.c", true}, {"a.b.c.", "b.c", true},
      {"ab.c", "b.c", false}, {"c", "b.c", false},    {"a.b.c", "b.c.", true},
      {"b.c.", "b.c.", true}, {"b.c", "b.c.", false}, {"b.c..", "b.c.", true},
      {"x", "", false},       {"", "", true},         {"a..b", ".b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(domain_suffix_matches(c.name, c.entry), c.covers)
        << "\"" << c.name << "\" / \"" << c.entry << "\"";
  }
}

// IPv6 networks follow the same longest-match rule and are kept apart from the IPv4 ones.
TEST(RuleSetDecide, Ipv6Networks) {
  const auto rs = compile({
      rule().match_cidr({"2001:db8::/32", "10.0.0.0/8"}).action(act("direct")),
      rule().match_cidr({"2001:db8:1::/48"}).match_port({53}).action(act("block")),
      rule().match_cidr({"::/0"}).match_port({22}).action(act("block")),
  });
  expect_rows(rs, {
                      {query("2001:db8:1::5", 53), 1, Cidr},
                      {query("2001:db8:1::5", 80), std::nullopt, Default},
                      {query("2001:db8:2::5", 80), 0, Cidr},
                      {query("::ffff:10.0.0.1", 80), std::nullopt, Default},
                      {query("2002::1", 22), 2, Cidr},
                      {query("10.0.0.1", 22), 0, Cidr},
                  });
}

// A hash file blocks names without any rule, so the result has no rule number but still counts as
// a suffix match.
TEST(RuleSetDecide, AdblockHashesBlockANameAndEverythingBelowIt) {
  testing::TempDir dir;
  std::string bytes;
  for (const char* d : {"b.c", "tracker.example"}) {
    const std::uint64_t h = fnv1a64(d);
    // Each hash is written as eight bytes, lowest first; the cast keeps the low byte of the
    // shifted value. For `a`, whose hash is checked below, the bytes would be 8c ec 01 86 4c dc 63
    // af.
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>(h >> (8 * i));
  }
  const auto file = dir.write("ads.bin", bytes);
  // keep.b.c lies below the hashed b.c, so it would be blocked if the list were asked before the
  // suffix rules.
  const auto rs = compile({rule().match_domain_suffix({"keep.b.c"}).action(act("direct")),
                           rule().match_cidr({"10.0.0.0/8"}).action(act("direct"))},
                          {}, std::nullopt, {file});
  struct Case {
    const char* name;
    bool blocked;
  };
  // Names are lowered in case and lose their trailing dot before they are hashed, and each parent
  // is tried too: x.tracker.example is caught through tracker.example. ab.c is not below b.c and
  // passes.
  const Case cases[] = {{"b.c", true}, {"a.b.c", true},    {"b.c.", true},
                        {"B.C", true}, {"ab.c", false},    {"x.tracker.example", true},
                        {"c", false},  {"keep.b.c", false}};
  for (const auto& c : cases) {
    const auto m = rs.decide(query(c.name));
    if (c.blocked) {
      EXPECT_EQ(m, (RouteMatch{std::nullopt, Action::block(), DomainSuffix})) << c.name;
    } else {
      // What passes may end at the default or, like keep.b.c, at rule 0; here it only matters that
      // it is not blocked.
      EXPECT_NE(m.action, Action::block()) << c.name;
    }
  }
  EXPECT_EQ(rs.decide(query("keep.b.c")).rule, 0u) << "suffix rules come before the list";
  // Fixed values, because the file above is written with the same function that the set relies on:
  // a change to the hash would alter both sides alike and go unnoticed, while existing hash files
  // stopped matching.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
}

// Site lists combined with other conditions, and with each form of list line.
TEST(RuleSetDecide, SiteLists) {
  std::vector<GeositeList> lists;
  for (const auto& [tag, text] : std::vector<std::pair<std::string, std::string>>{
           {"video", "exact:tv.example\nstream.example\nregex:^cdn[0-9]+\\.\n"},
           {"ads", "ads.example\n"}}) {
    // The tag is set by hand, since the parser is given only the text and no file name to take it
    // from.
    GeositeList l;
    l.tag = tag;
    EXPECT_TRUE(parse_geosite_text(text, l));
    lists.push_back(std::move(l));
  }
  const auto rs = compile(
      {
          rule().match_port({80}).match_geosite({"ads"}).action(act("block")),
          rule().match_geosite({"video", "ads"}).action(act("proxy", "up1")),
          rule()
              .match_domain_suffix({"stream.example"})
              .match_geosite({"ads"})
              .action(act("block")),
      },
      std::move(lists));
  // Rules hold tags as positions in the list vector: `video` was added first and is 0, `ads` is 1.
  EXPECT_EQ(rs.rules[1].geosite_tags, (std::vector<std::uint32_t>{0, 1}));
  // a.stream.example first meets rule 2 through its suffix but is not in `ads`, so the search goes
  // on and rule 1 takes it through `video`, where a plain line also covers names below it.
  // x.ads.example on port 80 fits rules 0 and 1, and the earlier wins; on 443 rule 0 fails its
  // port. An address belongs to no site list.
  expect_rows(rs, {
                      {query("TV.example"), 1, Geosite},
                      {query("a.stream.example"), 1, Geosite},
                      {query("cdn7.net"), 1, Geosite},
                      {query("x.ads.example", 80), 0, Geosite},
                      {query("x.ads.example", 443), 1, Geosite},
                      {query("other.example"), std::nullopt, Default},
                      {query("10.0.0.1"), std::nullopt, Default},
                  });
}

// Country matches, with codes in mixed case on both sides.
TEST(RuleSetDecide, CountriesFromTheDatabase) {
  testing::TempDir dir;
  const auto path =
      testing::write_mmdb(dir, "c.mmdb", "1.2.3.0/24=us 2001:db8::/32=de 5.0.0.0/8=@noiso");
  // Confirms that the database really holds lower-case `us`. Rule codes are stored in upper case,
  // so the matches below also need the code read from the database to be converted.
  testing::expect_reference(path, "1.2.3.4", "\"us\" <utf8_string>");
  auto db = open_geoip_database(path.string());
  ASSERT_TRUE(db);
  const auto rs = compile(
      {
          rule().match_port({443}).match_geoip({"us"}).action(act("direct")),
          rule().match_geoip({"FR", "De", "Us"}).action(act("block")),
          rule().match_cidr({"1.2.3.0/24"}).match_geoip({"jp"}).action(act("direct")),
      },
      {}, std::move(*db));
  expect_rows(rs, {
                      {query("1.2.3.4", 443), 0, Geoip},
                      {query("1.2.3.4", 80), 1, Geoip},
                      {query("2001:db8::1", 80), 1, Geoip},
                      {query("5.1.1.1", 80), std::nullopt, Default},
                      {query("8.8.8.8", 80), std::nullopt, Default},
                      {name_query("1.2.3.4", 443), std::nullopt, Default},
                  });
}

// A name, an IPv4 address with a process and an IPv6 address all end at the default when there are
// no rules, lists or database.
TEST(RuleSetDecide, EmptyRuleSetAlwaysGivesTheDefault) {
  const auto rs = compile({});
  for (const auto& q : {query("a.b"), query("1.2.3.4", 80, "x"), query("::1", 1)}) {
    EXPECT_EQ(rs.decide(q), (RouteMatch{std::nullopt, Action::proxy("up2"), Default}));
  }
}

// decide() must be callable from several threads on one set without a lock. The queries cover a
// regex list, a suffix and a network, each with a known rule.
TEST(RuleSetDecide, ConcurrentReadersAgree) {
  std::vector<GeositeList> lists(1);
  lists[0].tag = "re";
  ASSERT_TRUE(parse_geosite_text("regex:^w[0-9]+\\.example$\nregex:x\n", lists[0]));
  const auto rs = compile({rule().match_domain_suffix({"b.c"}).action(act("block")),
                           rule().match_geosite({"re"}).action(act("direct")),
                           rule().match_cidr({"10.0.0.0/8"}).action(act("direct"))},
                          std::move(lists));
  std::vector<std::thread> threads;
  // Threads only count their mismatches, and the main thread makes the one check at the end, so a
  // fault does not print thousands of failures.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it; `rs` and `wrong` can be
    // references because the threads are joined before either goes away.
    threads.emplace_back([&rs, &wrong, t] {
      for (int i = 0; i < 2000; ++i) {
        // i + t shifts the names by one per thread, so the threads ask for largely the same names
        // at different moments: w3.example is i = 3 in thread 0 and i = 0 in thread 3.
        const std::string name = "w" + std::to_string(i + t) + ".example";
        if (rs.decide(query(name)).rule != 1u) ++wrong;
        if (rs.decide(query("a.b.c")).rule != 0u) ++wrong;
        if (rs.decide(query("10.9.8.7")).rule != 2u) ++wrong;
      }
    });
  }
  // Must come before the count is read, and before the vector is destroyed, since destroying a
  // thread that is still joinable ends the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velt::routing
