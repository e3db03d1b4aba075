/*
 * Checks how a RoutingConfig becomes a RuleSet: which configs are refused and with what exact
 * text, in what order the checks run, and what the finished set holds. The RuleSetCompile tests
 * give RuleSet::compile its site lists and opened country database directly, so its own checks
 * stand alone. The BuildRuleEngine tests go through build_rule_engine, which loads the files named
 * in the config first and hands its error back as plain text instead of an object with display().
 * Tables of cases run through one loop, and the wording is compared whole, so a changed message
 * has to be changed here too.
 */
#include <gtest/gtest.h>

#include "routing_fixtures.hpp"
#include "rule_set_test_support.hpp"
#include "velt/routing/rule_set.hpp"

namespace velt::routing {
namespace {

using testing::act;
using testing::rule;
using testing::upstreams;

// The default action is a plain `direct`, which needs no upstream, so an error from such a config
// comes from its rules or from the strict passes.
RoutingConfig with_rules(std::vector<RuleConfig> rules, bool strict = false) {
  RoutingConfig c;
  c.default_action = act("direct");
  c.rules = std::move(rules);
  c.strict = strict;
  return c;
}

// Takes several suffixes so that a repeat can be placed within one rule as well as across two.
RuleConfig suffix_rule(std::vector<std::string> suffixes) {
  return rule().match_domain_suffix(std::move(suffixes)).action(act("direct"));
}

// One config that must be refused. `what` only labels a failure; `message` has to equal the whole
// displayed error.
struct ErrorCase {
  const char* what;
  RoutingConfig config;
  std::string message;
};

// Each config here has one fault, so the order of the checks plays no part;
// ChecksRunInTheirFixedOrder covers that.
TEST(RuleSetCompile, EveryCheckHasItsMessage) {
  // Has no rules at all, so the default action is the only thing left to complain about.
  const auto bad_default = [](ActionConfig a) {
    RoutingConfig c;
    c.default_action = std::move(a);
    return c;
  };
  const auto rule_with = [](RuleConfig r) { return with_rules({std::move(r)}); };
  // Rules are numbered from 0: the one without match fields stands second and is reported as #1.
  // Kinds and upstream names are compared with their case, so `Direct` and `UP1` are unknown
  // although `direct` and `up1` are accepted elsewhere.
  const ErrorCase cases[] = {
      {"capital kind", bad_default(act("Direct")), "routing: unknown action kind `Direct`"},
      {"empty kind", bad_default(act("")), "routing: unknown action kind ``"},
      {"proxy without upstream", bad_default(act("proxy")),
       "routing: proxy/chain action without `upstream`"},
      {"chain without upstream", bad_default(act("chain")),
       "routing: proxy/chain action without `upstream`"},
      {"direct with upstream", bad_default(act("direct", "up1")),
       "routing: `upstream` only applies to proxy/chain actions"},
      {"block with empty upstream", bad_default(act("block", "")),
       "routing: `upstream` only applies to proxy/chain actions"},
      {"unknown upstream", bad_default(act("proxy", "UP1")), "routing: unknown upstream `UP1`"},
      {"rule action", rule_with(rule().match_port({80}).action(act("proxy", "nope"))),
       "routing: unknown upstream `nope`"},
      {"empty rule", with_rules({suffix_rule({"a"}), rule().action(act("block"))}),
       "routing: rule #1 declares no match_* fields"},
      {"port zero", rule_with(rule().match_port({443, 0}).action(act("block"))),
       "routing: invalid port `0` (expected 1..65535)"},
      {"geoip without database", rule_with(rule().match_geoip({"us"}).action(act("block"))),
       "routing: match_geoip used but `geoip_db_path` is not set"},
      {"unknown tag", rule_with(rule().match_geosite({"ads"}).action(act("block"))),
       "routing: match_geosite references unknown tag `ads`"},
  };
  for (const auto& c : cases) {
    // The `{}` and std::nullopt mean no site lists and no country database. The last two rows rely
    // on that: with a database the `us` rule would compile.
    auto rs = RuleSet::compile(c.config, upstreams(), {}, std::nullopt);
    // ASSERT, not EXPECT: the next line reads error(), which only a failed result has.
    ASSERT_FALSE(rs) << c.what;
    EXPECT_EQ(rs.error().display(), c.message) << c.what;
  }
}

// `default` is no built-in name. With an empty set of upstreams it is refused like any other
// unknown one.
TEST(RuleSetCompile, UnknownUpstreamWhenNoUpstreamIsConfigured) {
  RoutingConfig c;
  c.default_action = act("proxy", "default");
  auto rs = RuleSet::compile(c, {}, {}, std::nullopt);
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error().display(), "routing: unknown upstream `default`");
}

// Which texts are networks is the address library's; here a text that is
// not one is reported with the text, from the parse and from the compile.
TEST(RuleSetCompile, CidrEntries) {
  // Bits beyond the prefix are cleared. /33 keeps the first two groups and the top bit of the
  // third, so ffff becomes 8000 and the final 1 becomes 0.
  const auto r = parse_cidr_parts("2001:db8:ffff::1/33");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->address_text() + "/" + std::to_string(r->prefix), "2001:db8:8000::/33");
  // In turn: no prefix, a prefix over 32 for IPv4, an octet with a leading zero, a prefix over 128
  // for IPv6, a host name, and a prefix without an address.
  for (const char* text : {"10.0.0.0", "10.0.0.0/33", "010.0.0.0/8", "::/129", "example.com/8", "/8"}) {
    const auto bad = parse_cidr_parts(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().display(), std::string("routing: invalid CIDR `") + text + "`");
    // A valid network stands before the bad one, so the error must pick out the entry at fault and
    // not just quote the first of the rule.
    auto rs = RuleSet::compile(
        with_rules({rule().match_cidr({"1.0.0.0/8", text}).action(act("block"))}), upstreams(),
        {}, std::nullopt);
    ASSERT_FALSE(rs);
    EXPECT_EQ(rs.error().display(), std::string("routing: invalid CIDR `") + text + "`");
  }
}

// Codes are trimmed, checked for two letters and stored in upper case.
TEST(RuleSetCompile, CountryCodes) {
  testing::TempDir dir;
  // Which networks the database holds does not matter here. It has to be present, because without
  // one compile stops at match_geoip before it looks at the codes.
  const auto db_path = testing::write_mmdb(dir, "c.mmdb", "1.2.3.0/24=us");
  struct Case {
    const char* code;
    const char* stored;  // nullptr: refused
  };
  // Trimming covers tabs and the no-break space (bytes C2 A0) as well as plain blanks, but not a
  // blank between the letters. C3 BC is a single non-ASCII letter in two bytes, so a check that
  // merely counted bytes would let it through.
  const Case cases[] = {
      {" us ", "US"},
      {"Gb", "GB"},
      {"\xC2\xA0"
       "de\t",
       "DE"},
      {"usa", nullptr},
      {"u1", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"u", nullptr},
      {"\xC3\xBC", nullptr},
      {"u s", nullptr},
  };
  for (const auto& c : cases) {
    // Opened afresh for each case, since compile takes the database by move and leaves none for
    // the next round.
    auto db = open_geoip_database(db_path.string());
    ASSERT_TRUE(db);
    auto rs =
        RuleSet::compile(with_rules({rule().match_geoip({"fr", c.code}).action(act("block"))}),
                         upstreams(), {}, std::move(*db));
    if (c.stored == nullptr) {
      ASSERT_FALSE(rs) << c.code;
      // The message quotes the code as it was written, blanks included, not the trimmed form.
      EXPECT_EQ(rs.error().display(), std::string("routing: invalid ISO 3166-1 country code `") +
                                          c.code + "` (expected two letters)");
      continue;
    }
    ASSERT_TRUE(rs) << c.code << ": " << rs.error().display();
    // The valid `fr` in front shows that the order of the config is kept and that each code is
    // converted, not just the last.
    EXPECT_EQ(rs->rules[0].geoip_codes, (std::vector<std::string>{"FR", c.stored}));
  }
}

// Where a config has two faults, only the one whose check runs first is reported. Moving a check
// in compile changes which message a user sees, and fails here.
TEST(RuleSetCompile, ChecksRunInTheirFixedOrder) {
  const auto rule_with = [](RuleConfig r) { return with_rules({std::move(r)}); };
  // Within a rule the order is action, missing match fields, country database, CIDR, port, site
  // tag. Rules are checked one after another, so port 0 in rule 0 wins over a bad CIDR in rule 1
  // although CIDRs are checked before ports. The strict passes come after all of that and go by
  // kind over the whole set, exact names, then networks, then suffixes: a repeated name in rule 1
  // is reported before a repeated network in rule 0.
  const ErrorCase cases[] = {
      {"action before empty rule", rule_with(rule().action(act("nope"))),
       "routing: unknown action kind `nope`"},
      {"empty rule before geoip", rule_with(rule().action(act("direct"))),
       "routing: rule #0 declares no match_* fields"},
      {"geoip before cidr",
       rule_with(rule().match_cidr({"bad"}).match_geoip({"us"}).action(act("direct"))),
       "routing: match_geoip used but `geoip_db_path` is not set"},
      {"cidr before port",
       rule_with(rule().match_cidr({"bad"}).match_port({0}).action(act("direct"))),
       "routing: invalid CIDR `bad`"},
      {"port before tag",
       rule_with(rule().match_port({0}).match_geosite({"t"}).action(act("direct"))),
       "routing: invalid port `0` (expected 1..65535)"},
      {"earlier rule first",
       with_rules({rule().match_port({0}).action(act("direct")),
                   rule().match_cidr({"bad"}).action(act("direct"))}),
       "routing: invalid port `0` (expected 1..65535)"},
      {"rule checks before strict passes",
       with_rules({suffix_rule({"a.b"}), suffix_rule({"a.b"}),
                   rule().match_port({0}).action(act("direct"))},
                  true),
       "routing: invalid port `0` (expected 1..65535)"},
      {"exact pass before cidr pass",
       with_rules({rule().match_cidr({"1.0.0.0/8", "1.2.0.0/8"}).action(act("direct")),
                   rule().match_domain_exact({"x", "x"}).action(act("direct"))},
                  true),
       "routing: rule #1 is unreachable: domain_exact `x` already claimed"},
      {"cidr pass before suffix pass",
       with_rules({suffix_rule({"s", "s"}),
                   rule().match_cidr({"::1/128", "0::1/128"}).action(act("direct"))},
                  true),
       "routing: rule #1 is unreachable: CIDR `::1/128` already claimed"},
  };
  for (const auto& c : cases) {
    auto rs = RuleSet::compile(c.config, upstreams(), {}, std::nullopt);
    ASSERT_FALSE(rs) << c.what;
    EXPECT_EQ(rs.error().display(), c.message) << c.what;
  }
}

// Strict mode refuses an entry that equals an earlier one after normalization. One that is merely
// covered by a wider entry is allowed.
TEST(RuleSetCompile, StrictModeRefusesExactRepeatsOnly) {
  const auto cidr_rule = [](std::string c) {
    return rule().match_cidr({std::move(c)}).action(act("direct"));
  };
  const auto exact_rule = [](std::vector<std::string> d) {
    return rule().match_domain_exact(std::move(d)).action(act("direct"));
  };
  const ErrorCase refused[] = {
      {"same network written twice",
       with_rules({cidr_rule("10.1.0.0/16"), cidr_rule("9.0.0.0/8"), cidr_rule("8.0.0.0/8"),
                   cidr_rule("10.1.9.9/16")},
                  true),
       "routing: rule #3 is unreachable: CIDR `10.1.0.0/16` already claimed"},
      {"same domain twice in one rule", with_rules({exact_rule({"a.b", "a.b"})}, true),
       "routing: rule #0 is unreachable: domain_exact `a.b` already claimed"},
      {"case-insensitive repeat", with_rules({exact_rule({"A.b"}), exact_rule({"a.b"})}, true),
       "routing: rule #1 is unreachable: domain_exact `a.b` already claimed"},
      {"suffix repeat", with_rules({suffix_rule({"X.y"}), suffix_rule({"z", "x.Y"})}, true),
       "routing: rule #1 is unreachable: domain_suffix `x.y` already claimed"},
  };
  for (const auto& c : refused) {
    auto rs = RuleSet::compile(c.config, upstreams(), {}, std::nullopt);
    ASSERT_FALSE(rs) << c.what;
    EXPECT_EQ(rs.error().display(), c.message) << c.what;
    // The same config must compile once strict is off, which proves that the repeat was its only
    // fault.
    auto lenient = c.config;
    lenient.strict = false;
    EXPECT_TRUE(RuleSet::compile(lenient, upstreams(), {}, std::nullopt)) << c.what;
  }
  // Overlaps that are not the same text or network pass.
  const auto overlapping =
      with_rules({cidr_rule("10.0.0.0/8"), cidr_rule("10.1.0.0/16"), cidr_rule("::a00:0/104"),
                  exact_rule({"a.b.c"}), suffix_rule({"b.c", "b.c."})},
                 true);
  EXPECT_TRUE(RuleSet::compile(overlapping, upstreams(), {}, std::nullopt));
}

// Looks inside a compiled set: the rules as stored, and the indexes that lead from a name,
// address, port or process back to rule numbers.
TEST(RuleSetCompile, RulesAndIndexes) {
  RoutingConfig c;
  c.default_action = act("chain", "up2");
  c.rules = {
      rule()
          .match_domain_suffix({"B.c", "...", "x.B.c."})
          .match_port({443})
          .action(act("proxy", "up1")),
      rule()
          .match_domain_exact({"A.b", "a.B"})
          .match_process_name({"Chrome.EXE"})
          .action(act("block")),
      rule().match_cidr({"10.1.2.3/8", "2001:db8::/32", "10.0.0.0/8"}).action(act("direct")),
      rule().match_domain_suffix({"zz.c"}).action(act("direct")),
  };
  auto rs = RuleSet::compile(c, upstreams(), {}, std::nullopt);
  ASSERT_TRUE(rs) << rs.error().display();
  EXPECT_EQ(rs->default_action, Action::chain("up2"));
  ASSERT_EQ(rs->rules.size(), 4u);
  const auto& r0 = rs->rules[0];
  EXPECT_EQ(r0.action, Action::proxy("up1"));
  // A rule that combines kinds lists each of them, so that a hit on one can still be held to the
  // others.
  EXPECT_EQ(r0.conditions,
            (std::vector<MatchSource>{MatchSource::DomainSuffix, MatchSource::Port}));
  // Suffixes are lowered in case but keep their trailing dots and the order of the config. Even
  // "..." stays in the rule.
  EXPECT_EQ(r0.domain_suffix, (std::vector<std::string>{"b.c", "...", "x.b.c."}));
  const auto& r1 = rs->rules[1];
  EXPECT_EQ(r1.conditions,
            (std::vector<MatchSource>{MatchSource::DomainExact, MatchSource::ProcessName}));
  // Process names are stored as written, unlike domains.
  EXPECT_EQ(r1.process_names, std::vector<std::string>{"Chrome.EXE"});
  // An empty list does not mean a rule without match fields, which compile refuses.
  EXPECT_TRUE(rs->rules[2].conditions.empty()) << "one kind only";
  EXPECT_EQ(rs->rules[2].cidrs.size(), 3u);
  EXPECT_EQ(rs->rules[3].index, 3u);

  EXPECT_EQ(rs->process_rules, std::vector<std::uint32_t>{1});
  EXPECT_EQ(rs->port_rules, std::vector<std::uint32_t>{0});
  // `A.b` and `a.B` both become `a.b`, and the index does not merge them, so rule 1 is listed
  // twice.
  EXPECT_EQ(rs->exact_domains.at("a.b"), (std::vector<std::uint32_t>{1, 1}));
  // Length descending, then rule, then position.
  std::vector<std::string> order;
  for (const auto& e : rs->suffix_entries) order.push_back(e.text);
  // Lengths count the dots: 6, 4, 3 and 3. The tie between "b.c" and "..." is settled by their
  // positions 0 and 1 in rule 0.
  EXPECT_EQ(order, (std::vector<std::string>{"x.b.c.", "zz.c", "b.c", "..."}));
  // "..." has nothing left without its dots and gets no index pair.
  ASSERT_EQ(rs->suffix_index.size(), 3u);
  // Hashes must rise strictly, so the index is sorted and holds no hash twice for these three
  // suffixes.
  for (std::size_t i = 1; i < rs->suffix_index.size(); ++i) {
    EXPECT_LT(rs->suffix_index[i - 1].hash, rs->suffix_index[i].hash);
  }
  const auto* v4 = rs->cidr_v4.longest_match({10, 9, 9, 9});
  ASSERT_NE(v4, nullptr);
  EXPECT_EQ(*v4, (std::vector<std::uint32_t>{2, 2}));
  EXPECT_EQ(rs->cidr_v6.size(), 1u);
}

// With no routing section the rule set is empty and its default is a proxy action to the upstream
// named in the second argument.
TEST(BuildRuleEngine, WithoutRoutingSectionEverythingGoesToTheDefaultUpstream) {
  auto rs = build_rule_engine(std::nullopt, "up2", upstreams());
  ASSERT_TRUE(rs) << rs.error();
  EXPECT_EQ(rs->default_action, Action::proxy("up2"));
  EXPECT_TRUE(rs->rules.empty());
  const auto m = rs->decide(testing::query("example.com", 443));
  EXPECT_EQ(m, (RouteMatch{std::nullopt, Action::proxy("up2"), MatchSource::Default}));
  // The implied default still names an upstream that must exist.
  auto missing = build_rule_engine(std::nullopt, "default", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "routing: unknown upstream `default`");
}

// Loading goes site lists, country database, default action, hash files, and stops at the first
// failure.
TEST(BuildRuleEngine, FilesLoadInTheirOrderAndFailWithTheirMessages) {
  testing::TempDir dir;
  const auto ads = dir.write("dir1/ads.txt", "ads.example\n");
  // A list's tag is its file name without directory and extension, so this one collides with
  // dir1/ads.txt as `ads`.
  const auto ads2 = dir.write("dir2/ads.list", "more.example\n");
  const auto bad_regex = dir.write("bad.txt", "# c\nregex:(\n");
  // E9 opens a multi-byte sequence in UTF-8, but a dot follows, so the text breaks at index 3,
  // right after `caf`.
  const auto latin1 = dir.write("latin1.txt", "caf\xE9.example\n");
  // Eight bytes make exactly one hash; the twelve of the next file leave half a hash over.
  const auto hashes = dir.write("hashes.bin", std::string(8, '\x01'));
  const auto short_hashes = dir.write("short.bin", std::string(12, '\x01'));
  const auto db = testing::write_mmdb(dir, "country.mmdb", "1.2.3.0/24=us");
  const auto not_db = dir.write("notdb.mmdb", "plain text");
  const std::string d = dir.path().string();
  // Paths show as the program was given them (a path made with `/` has the
  // system's separator); the system words its own errors.
  const std::string not_found = velt::testing::not_found_display();

  // Sets no rules, so only the files and the default action can fail.
  const auto config = [&](std::vector<std::filesystem::path> sites,
                          std::optional<std::string> geoip,
                          std::vector<std::filesystem::path> adblock, ActionConfig def) {
    RoutingConfig c;
    c.default_action = std::move(def);
    c.geosite_files = std::move(sites);
    c.geoip_db_path = std::move(geoip);
    c.adblock_hash_files = std::move(adblock);
    return c;
  };
  struct Case {
    const char* what;
    RoutingConfig config;
    std::string message;  // empty: compiles
  };
  // A row about order carries a second fault from a later step, such as the path /nonexistent or
  // the unknown kind `x`, which must stay unreported. Rows with a good file before the bad one
  // check that the message names the right path.
  const Case cases[] = {
      {"all good", config({ads}, db.string(), {hashes}, act("direct")), ""},
      {"empty geoip path opens nothing", config({}, "", {}, act("direct")), ""},
      {"missing site list", config({ads, dir.path() / "nope.txt"}, "/nonexistent", {}, act("x")),
       "routing: failed to load geosite `" + (dir.path() / "nope.txt").string() + "`: read: " + not_found},
      {"invalid regex", config({bad_regex}, std::nullopt, {}, act("direct")),
       "routing: failed to load geosite `" + bad_regex.string() + "`: line 2: invalid regex: missing ): ("},
      {"not utf-8", config({latin1}, std::nullopt, {}, act("direct")),
       "routing: failed to load geosite `" + latin1.string() +
           "`: utf8: invalid utf-8 sequence of 1 bytes from index 3"},
      {"duplicate tag before geoip", config({ads, ads2}, "/nonexistent", {}, act("direct")),
       "routing: failed to load geosite `" + ads2.string() + "`: duplicate tag `ads`"},
      {"geoip before default action", config({ads}, d + "/missing.mmdb", {}, act("x")),
       "routing: failed to load geoip `" + d + "/missing.mmdb`: IoError: " + not_found},
      {"not a database", config({}, not_db.string(), {}, act("direct")),
       "routing: failed to load geoip `" + not_db.string() +
           "`: InvalidDatabaseError: Could not find MaxMind DB metadata in file."},
      {"default action before adblock", config({}, std::nullopt, {short_hashes}, act("x")),
       "routing: unknown action kind `x`"},
      {"adblock length", config({}, std::nullopt, {hashes, short_hashes}, act("direct")),
       "routing: failed to load adblock hash file `" + short_hashes.string() +
           "`: invalid length 12 (must be a multiple of 8)"},
      {"adblock missing", config({}, std::nullopt, {dir.path() / "gone.bin"}, act("direct")),
       "routing: failed to load adblock hash file `" + (dir.path() / "gone.bin").string() + "`: " + not_found},
  };
  for (const auto& c : cases) {
    // The config brings its own default action, which is used in place of `up1`; otherwise the
    // unknown kind `x` would not be reported.
    auto rs = build_rule_engine(c.config, "up1", upstreams());
    if (c.message.empty()) {
      EXPECT_TRUE(rs) << c.what << ": " << (rs ? "" : rs.error());
    } else {
      ASSERT_FALSE(rs) << c.what;
      EXPECT_EQ(rs.error(), c.message) << c.what;
    }
  }
}

// The file gives the tag `Ads`. The rule's first tag matches it and passes, so the error has to
// name the second, `ads`.
TEST(BuildRuleEngine, GeositeTagsAreCaseSensitive) {
  testing::TempDir dir;
  RoutingConfig c;
  c.default_action = act("direct");
  c.geosite_files = {dir.write("Ads.txt", "x.example\n")};
  c.rules = {rule().match_geosite({"Ads", "ads"}).action(act("block"))};
  auto rs = build_rule_engine(c, "up1", upstreams());
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error(), "routing: match_geosite references unknown tag `ads`");
}

}  // namespace
}  // namespace velt::routing
