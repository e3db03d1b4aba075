/*
 * Runs decide_route against a config with two upstreams, a and b, and checks both the returned
 * RouteTarget and the exact text on standard error. The fixture compiles three exact-host rules
 * over a proxy default and builds the upstream table from the same config. A test first bends that
 * state, by setting a fallback, tripping a breaker or holding a lock, and then calls decide, which
 * pairs the target with the captured line.
 */
#include "velt/client/routing/route_decision.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "captured_output.hpp"
#include "process_handles.hpp"
#include "upstream/busy_pool.hpp"
#include "real_clock.hpp"

namespace velt::client {
namespace {

using namespace std::chrono_literals;
using routing::ActionConfig;
using routing::RoutingConfig;
using routing::RuleConfig;

RuleConfig exact_rule(const char* host, ActionConfig action) {
  RuleConfig rule;
  rule.match_domain_exact = {host};
  rule.action = std::move(action);
  return rule;
}

struct RouteFixture : ::testing::Test {
  ProcessHandles process;
  std::shared_ptr<RuntimeConfig> config = std::make_shared<RuntimeConfig>();
  UpstreamTable table;
  routing::RuleSet rules;
  // Read once per test and used both for breaker times and for the decision, so an offset such as
  // now - 1s counts as past without any waiting, however slowly the test runs.
  base::Clock::TimePoint now = velt::testing::real_clock().now();

  void SetUp() override {
    // A value inherited from the caller's environment would make the plain tunnel lines visible
    // and break the checks that expect an empty string.
    unsetenv("VELT_VERBOSE_ROUTES");
    config->upstreams.resize(2);
    config->upstreams[0].id = "a";
    config->upstreams[1].id = "b";
    config->default_upstream = "a";
    RoutingConfig routing;
    routing.default_action = ActionConfig{"proxy", "a"};
    routing.rules.push_back(exact_rule("direct.test", ActionConfig{"direct", {}}));
    routing.rules.push_back(exact_rule("block.test", ActionConfig{"block", {}}));
    routing.rules.push_back(exact_rule("chain.test", ActionConfig{"chain", "b"}));
    auto ids = config->upstream_ids();
    auto built = routing::build_rule_engine(routing, "a", ids);
    ASSERT_TRUE(built.ok()) << built.error();
    rules = std::move(built).value();
    table = process.upstream_table(config);
  }

  // Opens a breaker by writing its health fields directly, with no failed connections needed. A
  // time before now gives a breaker that has already run out.
  void trip(const std::string& id, base::Clock::TimePoint open_until) {
    table.at(id)->with_health([&](UpstreamHealth& h) { h.open_until = open_until; });
    table.at(id)->with_health([&](UpstreamHealth& h) { h.consecutive_failures = 3; });
  }

  // The decision and what reached standard error.
  std::pair<RouteTarget, std::string> decide(const char* host, bool pinned = false) {
    // The capture has to exist before decide_route runs, and err() is read while it is still
    // alive.
    velt::testing::CapturedOutput capture;
    auto target = decide_route(std::nullopt, net::TargetAddr::from_domain(host), 443, rules, *config, table, pinned, now);
    return {target, capture.err()};
  }
};

TEST_F(RouteFixture, ActionsAndTheirLines) {
  EXPECT_EQ(decide("direct.test"), std::make_pair(RouteTarget::direct(), std::string("route direct.test:443 -> direct\n")));
  EXPECT_EQ(decide("block.test"), std::make_pair(RouteTarget::block(), std::string("route block.test:443 -> block\n")));
  EXPECT_EQ(decide("chain.test"), std::make_pair(RouteTarget::tunnel("b"), std::string()))
      << "chain behaves as proxy; the plain tunnel line is verbose-only";
  EXPECT_EQ(decide("other.test").first, RouteTarget::tunnel("a"));
}

TEST_F(RouteFixture, OpenBreakerMovesToFallbackUnlessPinned) {
  config->fallback_upstream = "b";
  // With a open for 20 more seconds and b as fallback, the unpinned call goes to b and logs the
  // move, while the pinned call stays on a and logs nothing in quiet mode.
  trip("a", now + 20s);
  EXPECT_EQ(decide("x.test"),
            std::make_pair(RouteTarget::tunnel("b"),
                           std::string("route x.test:443 -> tunnel(a) [DEGRADED] \xe2\x86\x92 fallback tunnel(b)\n")));
  EXPECT_EQ(decide("x.test", true), std::make_pair(RouteTarget::tunnel("a"), std::string()));

  setenv("VELT_VERBOSE_ROUTES", "1", 1);
  EXPECT_EQ(decide("x.test", true).second, "route x.test:443 -> tunnel(a) [PINNED, degraded, fallback suppressed]\n");
  // Without a fallback the decision keeps the degraded upstream a instead of failing, and the line
  // appears because verbose mode is still on.
  config->fallback_upstream.reset();
  EXPECT_EQ(decide("x.test"), std::make_pair(RouteTarget::tunnel("a"),
                                             std::string("route x.test:443 -> tunnel(a) [DEGRADED, no fallback configured]\n")));
  // The environment belongs to the whole process, so the switch is cleared before other tests run.
  unsetenv("VELT_VERBOSE_ROUTES");
}

TEST_F(RouteFixture, FallbackEqualToChosenStillTakesTheFallbackRoad) {
  config->fallback_upstream = "a";
  // The target alone would look the same as an ordinary decision for a, so the logged line is what
  // shows that the fallback branch was taken.
  trip("a", now + 1s);
  auto [target, line] = decide("x.test");
  EXPECT_EQ(target, RouteTarget::tunnel("a"));
  EXPECT_EQ(line, "route x.test:443 -> tunnel(a) [DEGRADED] \xe2\x86\x92 fallback tunnel(a)\n");
}

// The decision has a side effect: when open_until is already past, it clears the time and sets the
// failure count from 3 back to 0 before choosing a.
TEST_F(RouteFixture, ExpiredBreakerIsResetByTheDecision) {
  config->fallback_upstream = "b";
  trip("a", now - 1s);
  EXPECT_EQ(decide("x.test").first, RouteTarget::tunnel("a"));
  EXPECT_FALSE(table.at("a")->health().open_until.has_value());
  EXPECT_EQ(table.at("a")->health().consecutive_failures, 0u);
}

TEST_F(RouteFixture, BusyHealthCountsAsHealthy) {
  config->fallback_upstream = "b";
  trip("a", now + 20s);
  // The trip comes first because it needs the health lock itself. From here another thread holds
  // that lock until busy is destroyed at the end of the test.
  pooltest::BusyPool busy(*table.at("a"), pooltest::BusyPool::Lock::Health);
  // A readable health record would send this to b, so getting a shows that a lock that can't be
  // taken counts as healthy.
  EXPECT_EQ(decide("x.test").first, RouteTarget::tunnel("a"));
}

TEST_F(RouteFixture, UnknownUpstreamFallsBackToDefaultWithAWarning) {
  RoutingConfig routing;
  routing.default_action = ActionConfig{"proxy", "a"};
  auto ids = config->upstream_ids();
  rules = std::move(routing::build_rule_engine(routing, "a", ids)).value();
  config->upstreams.pop_back();  // "a" remains; rules compiled against a, b
  // Written into the compiled rules after b has left the config, so the default action names an
  // upstream that the config no longer lists.
  rules.default_action = routing::Action::proxy("b");
  auto [target, line] = decide("x.test");
  EXPECT_EQ(target, RouteTarget::tunnel("a"));
  EXPECT_EQ(line, "warn: rule referenced unknown upstream `b`; using default `a`\n");
}

}  // namespace
}  // namespace velt::client
