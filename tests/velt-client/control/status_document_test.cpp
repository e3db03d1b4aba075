/*
 * Checks the status document that is assembled from an upstream table, a runtime config, a rule
 * set, an active flag and process-wide observations. The fixture owns all of these for two
 * upstreams, and a test changes one of them in place before calling status() again, so what is
 * tested is the state at the moment of the call. Besides plain values, the tests pin what reading
 * does to an expired circuit breaker and what is reported while a pool's lock is held elsewhere.
 */
#include "velt/client/control/status_document.hpp"

#include <gtest/gtest.h>

#include "velt/client/control/control_server.hpp"
#include "velt/obs/transport_counters.hpp"

#include "process_handles.hpp"
#include "upstream/busy_pool.hpp"
#include "real_clock.hpp"

namespace velt::client {
namespace {

using namespace std::chrono_literals;

// Members are destroyed in reverse order, so process, declared first, outlives the fixture's
// reference to the table that was built from it.
struct StatusFixture : ::testing::Test {
  ProcessHandles process;
  // Tests edit this object after SetUp() without calling build() again. Such a change reaches what
  // is read from the config, while rules and table stay as they were built.
  std::shared_ptr<RuntimeConfig> config = std::make_shared<RuntimeConfig>();
  std::shared_ptr<UpstreamTable> table;
  std::shared_ptr<routing::RuleSet> rules;
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);

  void SetUp() override {
    // The two uuids and the two modes differ only in letter case, which lets the tests tell exact
    // comparison from case folding.
    config->upstreams.resize(2);
    config->upstreams[0].id = "eu1";
    config->upstreams[0].server = "eu1.example.net";
    config->upstreams[0].uuid = "abc";
    config->upstreams[0].mode = "reality";
    config->upstreams[1].id = "b";
    config->upstreams[1].server = "192.0.2.7:8443";
    config->upstreams[1].uuid = "ABC";
    config->upstreams[1].mode = "Reality";
    config->default_upstream = "eu1";
    // Must come last, because build() reads the upstream ids and the default from the filled
    // config.
    build();
  }

  // Returns void because ASSERT_TRUE needs that. A failed build is a fatal failure during SetUp(),
  // so GoogleTest skips the test body instead of running it with null rules and table.
  void build() {
    routing::RoutingConfig routing;
    routing.default_action = routing::ActionConfig{"proxy", "eu1"};
    auto built = routing::build_rule_engine(routing, config->default_upstream, config->upstream_ids());
    ASSERT_TRUE(built.ok()) << built.error();
    rules = std::make_shared<routing::RuleSet>(std::move(built).value());
    table = std::make_shared<UpstreamTable>(process.upstream_table(config));
  }

  UpstreamPool& pool(const std::string& id) { return *table->at(id); }
  control::StatusDocument status() {
    return build_status_document(ControlHandles{table, config, rules, active, &process.observations, {}});
  }
};

TEST_F(StatusFixture, RightAfterStartUp) {
  const auto d = status();
  EXPECT_TRUE(d.active);
  EXPECT_EQ(d.mode, "proxy");
  EXPECT_EQ(d.default_action, "proxy(eu1)");
  ASSERT_EQ(d.upstreams.size(), 2u);
  EXPECT_EQ(d.upstreams[0].id, "eu1");
  EXPECT_EQ(d.upstreams[0].server, "eu1.example.net");
  EXPECT_EQ(d.upstreams[0].warm_connections, 0u);
  EXPECT_EQ(d.upstreams[0].last_error, std::nullopt);
  EXPECT_EQ(d.upstreams[0].tls_mode, "reality");
  EXPECT_EQ(d.upstreams[1].id, "b");
  EXPECT_EQ(d.upstreams[1].server, "192.0.2.7:8443");
  EXPECT_EQ(d.upstreams[1].tls_mode, "standard") << "only the exact text reality counts";
  // The digest is taken over the default upstream's uuid, not its id or server, and 8 bytes give
  // 16 hex digits.
  EXPECT_EQ(d.active_upstream_id, "ba7816bf8f01cfea");  // SHA-256("abc"), first 8 bytes
  for (auto v : d.transport_counters.values) EXPECT_EQ(v, 0u);
  EXPECT_EQ(d.turboplay_warning, std::nullopt);
  EXPECT_EQ(d.peak_degradation, std::nullopt);
  EXPECT_EQ(d.degradation_samples, 0u);
}

TEST_F(StatusFixture, ActiveUpstreamIdFollowsTheDefaultAndItsExactText) {
  EXPECT_EQ(upstream_identity_digest("abc"), "ba7816bf8f01cfea");
  EXPECT_NE(upstream_identity_digest("ABC"), upstream_identity_digest("abc"));
  // Dashes count as well: the same UUID digits without them give another digest.
  EXPECT_NE(upstream_identity_digest("0c5a1f2e-0000-4000-8000-000000000001"),
            upstream_identity_digest("0c5a1f2e000040008000000000000001"));
  config->default_upstream = "b";
  EXPECT_EQ(status().active_upstream_id, upstream_identity_digest("ABC"));
  // A default that names no upstream gives no id at all, not the digest of an empty text.
  config->default_upstream = "missing";
  EXPECT_EQ(status().active_upstream_id, std::nullopt);
}

TEST_F(StatusFixture, ModeIsTheConfiguredOne) {
  config->tun = TunConfig{};
  // A tun section that is present but disabled still reports proxy; the enabled flag decides.
  config->tun->enabled = false;
  EXPECT_EQ(status().mode, "proxy");
  config->tun->enabled = true;
  EXPECT_EQ(status().mode, "tun");
}

TEST_F(StatusFixture, ActiveFlagAndCounters) {
  active->store(false);
  process.counters().add(obs::Counter::data_bytes_sent, 1234);
  // Without an amount, add() counts one.
  process.counters().add(obs::Counter::reconnect_attempts);
  const auto d = status();
  EXPECT_FALSE(d.active);
  EXPECT_EQ(d.transport_counters[obs::Counter::data_bytes_sent], 1234u);
  EXPECT_EQ(d.transport_counters[obs::Counter::reconnect_attempts], 1u);
}

TEST_F(StatusFixture, TurboplayWarningStaysOnceSet) {
  EXPECT_EQ(status().turboplay_warning, std::nullopt);
  // A single refusal, taking the count from 0 to 1, is enough to bring up the text.
  process.observations.game_udp_refusals.fetch_add(1);
  EXPECT_EQ(status().turboplay_warning,
            "Turboplay UDP unavailable. Game traffic is not sent through TCP fallback to avoid high ping.");
}

TEST_F(StatusFixture, LastErrorRttRounding) {
  struct Case {
    double rtt;
    std::optional<std::string> text;
  };
  // Ties go to the even number: 42.5 gives 42 and 43.5 gives 44. A value of exactly 0.0 means no
  // text, while 0.4 is a measurement and prints as 0 ms.
  for (const auto& c : {Case{0.0, std::nullopt}, Case{42.6, "rtt 43 ms"}, Case{42.5, "rtt 42 ms"},
                        Case{43.5, "rtt 44 ms"}, Case{0.4, "rtt 0 ms"}, Case{1234.49, "rtt 1234 ms"}}) {
    pool("eu1").with_health([&](UpstreamHealth& h) { h.rtt_ewma_ms = c.rtt; });
    EXPECT_EQ(upstream_last_error(pool("eu1")), c.text) << c.rtt;
  }
}

TEST_F(StatusFixture, BreakerOpenThenExpired) {
  auto& p = pool("eu1");
  p.with_health([&](UpstreamHealth& h) { h.rtt_ewma_ms = 42.6; });
  p.with_health([&](UpstreamHealth& h) { h.consecutive_failures = 3; });
  // From here an open breaker takes precedence over the stored round-trip time, which is kept and
  // shows again once the breaker expires.
  p.with_health([&](UpstreamHealth& h) { h.open_until = p.clock().now() + 30s; });
  EXPECT_EQ(status().upstreams[0].last_error, "circuit breaker open");
  EXPECT_EQ(p.health().consecutive_failures, 3u);
  // Moves the deadline into the past on the pool's own clock. The next status() call is then not a
  // pure read: it also clears the failure count and the deadline, as the checks below show.
  p.with_health([&](UpstreamHealth& h) { h.open_until = p.clock().now() - 1s; });
  EXPECT_EQ(status().upstreams[0].last_error, "rtt 43 ms");
  EXPECT_EQ(p.health().consecutive_failures, 0u);
  EXPECT_FALSE(p.health().open_until.has_value());
}

TEST_F(StatusFixture, BusyLocksAreNotWaitedFor) {
  auto& p = pool("eu1");
  p.with_health([&](UpstreamHealth& h) { h.rtt_ewma_ms = 10.0; });
  {
    // Held to the end of the inner block. A reader that waited for the health lock would hang
    // here; the expected answer is the same as for no data, although 10.0 is stored.
    pooltest::BusyPool busy(p, pooltest::BusyPool::Lock::Health);
    EXPECT_EQ(status().upstreams[0].last_error, std::nullopt);
    EXPECT_EQ(default_upstream_rtt(*table, "eu1"), std::nullopt);
  }
  EXPECT_EQ(default_upstream_rtt(*table, "eu1"), 10.0);
  EXPECT_EQ(default_upstream_rtt(*table, "nope"), std::nullopt);
  pooltest::BusyPool busy(p, pooltest::BusyPool::Lock::Connections);
  EXPECT_EQ(warm_connections(p), 0u);
}

TEST_F(StatusFixture, DegradationReportAndCount) {
  // Unix time of a UTC midnight, so adding 3600 lands exactly on the start of hour 1 and 7200 on
  // hour 2.
  constexpr std::uint64_t kMidnight = 1'700'006'400 - 1'700'006'400 % 86400;
  process.observations.degradation.with_record([&](obs::DegradationRecord& r) {
    obs::CountersSnapshot c;
    const auto sent = static_cast<std::size_t>(obs::Counter::data_bytes_sent);
    obs::record_degradation_sample(r, kMidnight + 3600 - 60, false, 0, c);
    // The snapshot is cumulative, so rates come from growth between calls: 60,000 bytes over 60 s
    // is 1000 B/s, and the later 30,000 over 60 s is 500 B/s.
    c.values[sent] += 60'000;
    obs::record_degradation_sample(r, kMidnight + 3600, true, 20.0, c);  // hour 1: 1000 B/s
    obs::record_degradation_sample(r, kMidnight + 7200 - 60, false, 0, c);
    c.values[sent] += 30'000;
    obs::record_degradation_sample(r, kMidnight + 7200, false, 0, c);  // hour 2: 500 B/s
    return 0;
  });
  const auto d = status();
  EXPECT_EQ(d.degradation_samples, 3u);
  // Hour 1 is the better hour and hour 2 the worse, 500 against 1000 giving 0.5. The 20.0 was
  // passed with the hour 1 reading; the calls with false and 0 leave the last field empty.
  EXPECT_EQ(d.peak_degradation, (obs::DegradationReport{1, 2, 1000, 500, 0.5, 20.0, std::nullopt}));
}

}  // namespace
}  // namespace velt::client
