#include "velt/client/upstream/upstream_pool.hpp"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "captured_output.hpp"
#include "process_handles.hpp"
#include "velt/client/upstream/heartbeat.hpp"

#include "upstream/fake_upstream.hpp"
#include "real_clock.hpp"

namespace velt::client {
namespace {

using namespace std::chrono_literals;
using namespace pooltest;
using velt::testing::run_async_test;

TEST(UpstreamHealth, AverageOfConnectTimes) {
  UpstreamHealth h;
  h.record_success(120.5);
  EXPECT_DOUBLE_EQ(h.rtt_ewma_ms, 120.5);
  h.record_success(220.5);
  EXPECT_DOUBLE_EQ(h.rtt_ewma_ms, 130.5);
  EXPECT_DOUBLE_EQ(elapsed_ms(std::chrono::microseconds(1500)), 1.5);
}

TEST(UpstreamHealth, ThirdFailureTripsAndEveryFurtherOneReopens) {
  UpstreamHealth h;
  const auto t0 = base::ManualClock().now();
  velt::testing::CapturedOutput capture;
  h.record_failure(t0);
  h.record_failure(t0);
  EXPECT_FALSE(h.open_until.has_value());
  h.record_failure(t0);
  EXPECT_EQ(h.open_until, t0 + 30s);
  h.record_failure(t0 + 5s);
  EXPECT_EQ(h.open_until, t0 + 35s);
  EXPECT_EQ(capture.err(),
            "upstream health: circuit breaker tripped after 3 consecutive failures; retrying in 30 s\n"
            "upstream health: circuit breaker tripped after 4 consecutive failures; retrying in 30 s\n");
  EXPECT_EQ(h.inspect(t0 + 34s), UpstreamHealth::Breaker::Open);
  EXPECT_EQ(h.consecutive_failures, 4u);
  EXPECT_EQ(h.inspect(t0 + 35s), UpstreamHealth::Breaker::Closed) << "an expired breaker closes when inspected";
  EXPECT_EQ(h.consecutive_failures, 0u);
  EXPECT_FALSE(h.open_until.has_value());
}

TEST(UpstreamHealth, SuccessClosesAtOnce) {
  UpstreamHealth h;
  velt::testing::CapturedOutput quiet;
  base::ManualClock clock;
  for (int i = 0; i < 3; ++i) h.record_failure(clock.now());
  h.record_success(10);
  EXPECT_EQ(h.inspect(clock.now()), UpstreamHealth::Breaker::Closed);
  EXPECT_EQ(h.consecutive_failures, 0u);
}

// A configuration of upstreams with these ids, in this order.
std::shared_ptr<RuntimeConfig> config_of(std::initializer_list<const char*> ids) {
  auto config = std::make_shared<RuntimeConfig>();
  for (const char* id : ids) config->upstreams.emplace_back().id = id;
  return config;
}

TEST(UpstreamTable, OnePoolPerUpstreamWithItsOwnCopy) {
  auto config = config_of({"a", "b"});
  ProcessHandles process;
  auto table = process.upstream_table(config);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("b")->upstream_config().id, "b");
  EXPECT_EQ(table.at("a")->runtime_config(), config);
  EXPECT_TRUE(table.at("a")->connector()) << "new connections come from the establishment";
}

// Answers no name, and records the names asked.
class RefusingResolver final : public ServerNameResolver {
 public:
  asio::awaitable<base::Result<std::vector<net::IpAddr>, base::IoError>> query_a(
      std::string name, std::optional<std::string>) override {
    asked.push_back(std::move(name));
    co_return base::err(base::IoError::with_message(base::IoErrorKind::NotFound, "no such name"));
  }
  std::vector<std::string> asked;
};

// A pool's new connections look the server's name up through the resolver
// the table was built with and count their attempts in its counters.
TEST(UpstreamTable, ConnectionsResolveAndCountThroughTheTablesHandles) {
  auto config = config_of({"a"});
  config->upstreams[0].server = "upstream.test:8443";
  ProcessHandles process;
  auto resolver = std::make_shared<RefusingResolver>();
  process.server_names = resolver;
  auto table = process.upstream_table(config);
  std::optional<std::string> error;
  EXPECT_TRUE(run_async_test(1, 20s, [&]() -> asio::awaitable<void> {
    auto connected = co_await table.at("a")->connector()(config->upstreams[0].clone(), config);
    if (!connected.ok()) error = connected.error().display();
  }));
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("no such name"), std::string::npos) << *error;
  EXPECT_EQ(resolver->asked, std::vector<std::string>{"upstream.test"});
  EXPECT_EQ(process.count(obs::Counter::reconnect_attempts), 1u);
  EXPECT_EQ(process.count(obs::Counter::reconnect_failed), 1u);
  EXPECT_EQ(process.count(obs::Counter::reconnect_success), 0u);
}

TEST(PoolError, DisplayAndDebugForms) {
  struct Case {
    PoolError error;
    const char* display;
    const char* debug;
  };
  const std::vector<Case> cases = {
      {PoolError::no_connector("a"), "upstream `a`: no connector configured", "NoConnector { upstream: \"a\" }"},
      {PoolError::acquire_timed_out("a"), "upstream `a`: pool acquisition timed out after 10 s",
       "AcquireTimedOut { upstream: \"a\" }"},
      {PoolError::connect(UpstreamError::resolve("refused")), "refused", "Connect(Resolve(\"refused\"))"},
      {PoolError::connect(UpstreamError::connect_deadline("a")), "upstream `a`: connect exceeded global 8 s deadline",
       "Connect(ConnectDeadline { upstream: \"a\" })"},
      {PoolError::dedicated_no_connector("open x", "a"),
       "open x: acquire dedicated upstream: upstream `a`: no connector configured",
       "DedicatedNoConnector { label: \"open x\", upstream: \"a\" }"},
      {PoolError::dedicated_connect("open x", UpstreamError::resolve("refused")),
       "open x: acquire dedicated upstream: refused",
       "DedicatedConnect { label: \"open x\", error: Resolve(\"refused\") }"},
      {PoolError::dedicated_connect("open x", UpstreamError::caps_timed_out()),
       "open x: acquire dedicated upstream: timed out waiting for CAPS",
       "DedicatedConnect { label: \"open x\", error: CapsTimedOut }"},
      {PoolError::dedicated_open("open x", veil::MuxError::closed()),
       "open x: dedicated stream open failed: dispatcher closed",
       "DedicatedOpen { label: \"open x\", error: Closed }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// ------------------------------------------------------------ acquisition

// A lease and the one stream it may carry when the pool allows one
// connection of one stream: the pool is full while the stream is held.
struct Filled {
  PooledLease lease;
  std::optional<veil::MuxStream> stream;
};

struct PoolFixture {
  base::ManualClock clock;
  std::shared_ptr<RuntimeConfig> config = two_upstreams();
  FakeUpstream fake{clock};
  std::shared_ptr<UpstreamPool> pool;

  PoolFixture(std::uint64_t max_size, std::uint16_t streams_per_conn) {
    config->pool_max_size = max_size;
    config->pool_max_streams_per_conn = streams_per_conn;
    pool = make_pool(config, "a", fake, clock);
  }
  // Runs `body`, then empties the pool so that its connections end.
  bool run(std::function<asio::awaitable<void>()> body, std::chrono::milliseconds limit = 20s) {
    return run_async_test(1, limit, [&]() -> asio::awaitable<void> {
      co_await body();
      pool->take_connections();
    });
  }
  asio::awaitable<PooledLease> acquire() {
    auto r = co_await pool->acquire();
    if (!r.ok()) throw std::runtime_error("acquire failed: " + r.error().display());
    co_return std::move(*r);
  }
  // Takes the one place of a pool of one connection of one stream.
  asio::awaitable<Filled> fill_one();
  // The connection numbers in the queue, front first.
  std::vector<std::uint32_t> order() {
    return pool->with_connections([](const std::deque<PooledDispatcher>& connections) {
      std::vector<std::uint32_t> out;
      for (const auto& e : connections) out.push_back(e.caps.version);
      return out;
    });
  }
};

asio::awaitable<veil::MuxStream> open_on(PooledLease& lease) {
  auto r = co_await lease.dispatcher.open_stream(bytes_of("req"));
  if (!r.ok()) throw std::runtime_error("open failed: " + r.error().display());
  co_return std::move(*r);
}

asio::awaitable<Filled> PoolFixture::fill_one() {
  PooledLease lease = co_await acquire();
  std::optional<veil::MuxStream> stream = co_await open_on(lease);
  co_return Filled{std::move(lease), std::move(stream)};
}

TEST(AcquirePooled, ConnectsWhenFullAndRotatesThroughConnections) {
  PoolFixture f(2, 1);
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    PooledLease first = co_await f.acquire();
    EXPECT_EQ(first.caps.version, 1u);
    std::optional<veil::MuxStream> on_first = co_await open_on(first);
    PooledLease second = co_await f.acquire();  // the first is full: a second connection
    EXPECT_EQ(second.caps.version, 2u);
    EXPECT_EQ(f.fake.calls(), 2);
    std::optional<veil::MuxStream> on_second = co_await open_on(second);

    on_first.reset();  // room again on the first
    EXPECT_EQ((co_await f.acquire()).caps.version, 1u);
    EXPECT_EQ(f.order(), (std::vector<std::uint32_t>{2, 1}));
    on_second.reset();
    // Both have room: hand-outs go to the one handed out longest ago.
    EXPECT_EQ((co_await f.acquire()).caps.version, 2u);
    EXPECT_EQ((co_await f.acquire()).caps.version, 1u);
    EXPECT_EQ((co_await f.acquire()).caps.version, 2u);
    EXPECT_EQ(f.fake.calls(), 2);
  }));
}

TEST(AcquirePooled, PrunesDeadIdleAndExpiredEntries) {
  struct Case {
    const char* name;
    base::Clock::Duration since_used;
    std::optional<std::chrono::seconds> lifetime;
    base::Clock::Duration age;
    bool dead;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"fresh", 0s, std::nullopt, 0s, false, true},
      {"dead", 0s, std::nullopt, 0s, true, false},
      {"idle exactly the timeout", 90s, std::nullopt, 90s, false, true},
      {"idle past the timeout", 91s, std::nullopt, 91s, false, false},
      {"handed out in the future", -5s, std::nullopt, 0s, false, true},
      {"at its lifetime", 0s, 60s, 60s, false, true},
      {"past its lifetime", 0s, 60s, 61s, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolFixture f(4, 8);
    f.clock.advance(1000s);
    EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
      PooledDispatcher entry = co_await f.fake.make();
      entry.last_used = f.clock.now() - c.since_used;
      entry.created_at = f.clock.now() - c.age;
      entry.max_lifetime = c.lifetime;
      if (c.dead) entry.dispatcher.mark_dead();
      std::optional<UpstreamPool::Reservation> place = f.pool->reserve();
      CO_ASSERT(place.has_value());
      f.pool->adopt(std::move(entry), std::move(*place));
      PooledLease lease = co_await f.acquire();
      // Kept: handed out with no new connection; pruned: replaced by one.
      EXPECT_EQ(lease.caps.version, c.kept ? 1u : 2u);
      EXPECT_EQ(f.fake.calls(), c.kept ? 1 : 2);
      EXPECT_EQ(f.order(), (std::vector<std::uint32_t>{c.kept ? 1u : 2u}));
    }));
  }
}

TEST(AcquirePooled, FullPoolWaitsUntilAStreamCloses) {
  PoolFixture f(1, 1);
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    PooledLease first = co_await f.acquire();
    std::optional<veil::MuxStream> busy = co_await open_on(first);
    auto ex = co_await asio::this_coro::executor;
    auto waiting = start(ex, f.pool->acquire());
    std::function<bool()> never = [] { return false; };
    co_await drive_until(f.clock, never, 10ms, 200ms);
    EXPECT_FALSE(waiting.done());
    EXPECT_EQ(f.fake.calls(), 1) << "the pool is at its size: no new connection";
    busy.reset();
    co_await drive(f.clock, waiting, 10ms, 1s);
    auto lease = *co_await waiting.join();
    CO_ASSERT(lease.ok());
    EXPECT_EQ(lease->caps.version, 1u);
  }));
}

// Acquirers that found the pool full, each keeping one stream open on what
// it got; `order` lists them as they got their leases.
struct Waiters {
  explicit Waiters(PoolFixture& fixture) : f(fixture) {}
  PoolFixture& f;
  std::vector<int> order;
  std::map<int, veil::MuxStream> streams;
  std::vector<Spawned<void>> tasks;

  asio::awaitable<void> one(int id) {
    PooledLease lease = co_await f.acquire();
    order.push_back(id);
    streams.emplace(id, co_await open_on(lease));
  }
  asio::awaitable<void> add(int id) {
    tasks.push_back(spawn(co_await asio::this_coro::executor, one(id)));
    co_await settle();
  }
  bool all_done() const {
    return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t.done(); });
  }
};

TEST(AcquirePooled, ReleasedStreamsWakeWaitersInArrivalOrder) {
  PoolFixture f(1, 1);
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    Filled full = co_await f.fill_one();
    const auto t0 = f.clock.now();
    Waiters w(f);
    for (int id = 1; id <= 3; ++id) co_await w.add(id);
    EXPECT_TRUE(w.order.empty());

    full.stream.reset();
    co_await settle();
    EXPECT_EQ(w.order, (std::vector<int>{1}));
    // A newcomer lines up behind the two still waiting.
    co_await w.add(4);
    w.streams.erase(1);
    co_await settle();
    EXPECT_EQ(w.order, (std::vector<int>{1, 2}));
    w.streams.erase(2);
    co_await settle();
    EXPECT_EQ(w.order, (std::vector<int>{1, 2, 3}));
    w.streams.erase(3);
    co_await settle();
    EXPECT_EQ(w.order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(w.all_done());
    EXPECT_EQ(f.clock.now(), t0) << "woken by the releases, not by time";
    EXPECT_EQ(f.fake.calls(), 1);
  }));
}

TEST(AcquirePooled, AWokenWaiterPassesTheTurnOn) {
  // One release, two waiters: the first takes a lease without opening a
  // stream, so the connection still has room and the second must hear of it.
  PoolFixture f(1, 1);
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    Filled full = co_await f.fill_one();
    auto ex = co_await asio::this_coro::executor;
    auto a = start(ex, f.pool->acquire());
    co_await settle();
    auto b = start(ex, f.pool->acquire());
    co_await settle();
    EXPECT_FALSE(a.done());
    EXPECT_FALSE(b.done());
    full.stream.reset();
    co_await settle();
    EXPECT_TRUE(a.done());
    EXPECT_TRUE(b.done());
    auto got_a = *co_await a.join();
    auto got_b = *co_await b.join();
    EXPECT_TRUE(got_a.ok());
    EXPECT_TRUE(got_b.ok());
  }));
}

TEST(AcquirePooled, AWaiterThatTimesOutLeavesTheOthersWaiting) {
  PoolFixture f(1, 1);
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    Filled full = co_await f.fill_one();
    auto ex = co_await asio::this_coro::executor;
    auto early = start(ex, f.pool->acquire());
    co_await settle();
    f.clock.advance(5s);
    auto late = start(ex, f.pool->acquire());
    co_await drive(f.clock, early, 100ms, 30s);
    auto r = *co_await early.join();
    CO_ASSERT(!r.ok());
    EXPECT_EQ(r.error().display(), "upstream `a`: pool acquisition timed out after 10 s");
    EXPECT_FALSE(late.done()) << "its own deadline is 5 s later";
    full.stream.reset();
    co_await settle();
    CO_ASSERT(late.done());
    auto lease = *co_await late.join();
    EXPECT_TRUE(lease.ok());
    EXPECT_EQ(f.fake.calls(), 1);
  }));
}

TEST(AcquirePooled, AConnectionThatDiesOrLeavesWakesWaiters) {
  struct Case {
    const char* name;
    bool dies;  // else every connection leaves the pool
  };
  for (const Case c : {Case{"dies", true}, Case{"leaves", false}}) {
    SCOPED_TRACE(c.name);
    PoolFixture f(1, 1);
    EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
      Filled full = co_await f.fill_one();
      const auto t0 = f.clock.now();
      auto ex = co_await asio::this_coro::executor;
      auto waiting = start(ex, f.pool->acquire());
      co_await settle();
      EXPECT_FALSE(waiting.done());
      std::vector<PooledDispatcher> taken;
      if (c.dies) {
        full.lease.dispatcher.mark_dead();
      } else {
        taken = f.pool->take_connections();
      }
      co_await settle();
      CO_ASSERT(waiting.done());
      auto lease = *co_await waiting.join();
      CO_ASSERT(lease.ok());
      EXPECT_EQ(lease->caps.version, 2u) << "a new connection takes the freed place";
      EXPECT_EQ(f.clock.now(), t0);
      EXPECT_EQ(f.order(), (std::vector<std::uint32_t>{2}));
    }));
  }
}

TEST(AcquirePooled, AnExpiringConnectionBoundsTheWait) {
  // The busy connection is pruned once it has not been handed out for the
  // idle timeout: a waiter looks again then, not only at its deadline.
  PoolFixture f(1, 1);
  f.config->pool_idle_timeout_secs = 3;
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    Filled full = co_await f.fill_one();
    auto ex = co_await asio::this_coro::executor;
    auto waiting = start(ex, f.pool->acquire());
    const auto took = co_await drive(f.clock, waiting, 500ms, 30s);
    auto lease = *co_await waiting.join();
    CO_ASSERT(lease.ok());
    EXPECT_EQ(lease->caps.version, 2u);
    EXPECT_EQ(took, 3500ms) << "the first step past the 3 s idle timeout";
  }));
}

TEST(AcquirePooled, GivesUpAfterItsDeadline) {
  // A pool that never frees a slot: no connection attempt fails, so the one
  // bound of the first attempt ends the acquisition.
  PoolFixture f(1, 1);
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    std::optional<PooledLease> first = co_await f.acquire();
    std::optional<veil::MuxStream> busy = co_await open_on(*first);
    auto ex = co_await asio::this_coro::executor;
    auto waiting = start(ex, f.pool->acquire());
    const auto took = co_await drive(f.clock, waiting, 100ms, 30s);
    auto r = *co_await waiting.join();
    EXPECT_EQ(took, 10s);
    CO_ASSERT(!r.ok());
    EXPECT_EQ(r.error().display(), "upstream `a`: pool acquisition timed out after 10 s");
    EXPECT_EQ(f.pool->health().consecutive_failures, 0u);
  }));
}

TEST(AcquirePooled, SilentUpstreamCostsTwoAttemptsEachWithItsOwnBound) {
  PoolFixture f(1, 1);
  f.fake.always(Step::hang());
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    velt::testing::CapturedOutput capture;
    auto ex = co_await asio::this_coro::executor;
    auto waiting = start(ex, f.pool->acquire());
    const auto took = co_await drive(f.clock, waiting, 50ms, 60s);
    auto r = *co_await waiting.join();
    const std::string err = capture.err();
    // 10 s, the 750 ms pause, 10 s again: finite, and a second attempt.
    EXPECT_EQ(took, 20750ms);
    CO_ASSERT(!r.ok());
    EXPECT_EQ(r.error().display(), "upstream `a`: pool acquisition timed out after 10 s");
    EXPECT_EQ(err,
              "upstream `a`: acquire failed (attempt 1/2), retrying in 750ms: "
              "upstream `a`: pool acquisition timed out after 10 s\n");
    // Each attempt cut short is a failure of the upstream.
    EXPECT_EQ(f.pool->health().consecutive_failures, 2u);
    EXPECT_EQ(f.fake.calls(), 2);
    EXPECT_EQ(f.fake.cancelled(), 2);
  }));
}

TEST(AcquirePooled, NegotiatedStreamLimitFillsAConnectionEarlier) {
  // The pool allows 8 streams per connection, the connection itself 2 (what
  // the server announced): the third stream goes to a second connection.
  PoolFixture f(4, 8);
  f.fake.state().client_options.max_streams = 2;
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    std::vector<veil::MuxStream> streams;
    for (int i = 0; i < 3; ++i) {
      PooledLease lease = co_await f.acquire();
      auto opened = co_await lease.dispatcher.open_stream(bytes_of("req"));
      CO_ASSERT(opened.ok());
      streams.push_back(std::move(*opened));
    }
    EXPECT_EQ(f.fake.calls(), 2);
    EXPECT_EQ(f.order(), (std::vector<std::uint32_t>{1, 2}));
  }));
}

// A stream whose user takes no data holds its connection's reader; a new
// stream there would wait behind it. The pool passes such a connection over
// while it may grow, and still uses it when it may not.
TEST(AcquirePooled, PassesOverAConnectionWhoseReaderIsHeld) {
  for (std::uint64_t max_size : {2u, 1u}) {
    SCOPED_TRACE(max_size == 2 ? "the pool may grow" : "the pool is at its size");
    PoolFixture f(max_size, 8);
    auto& st = f.fake.state();
    st.client_options.clock = &f.clock;
    st.client_options.stream_budget = 1000;
    st.mode = ServerMode::Custom;
    st.stream_handler = [](veil::MuxStream s) -> asio::awaitable<void> {
      for (int i = 0; i < 2; ++i) (void)co_await s.send(base::Bytes(600, 1));
      (void)co_await s.recv();  // until the client lets it go
    };
    EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
      PooledLease first = co_await f.acquire();
      veil::MuxStream paused = co_await open_on(first);  // never read
      // The second frame does not fit the stream's budget: the reader waits,
      // and once that has lasted the connection counts as held.
      const bool held = co_await velt::testing::yield_until([&] {
        if (first.dispatcher.reader_held()) return true;
        f.clock.advance(250ms);
        return false;
      });
      EXPECT_TRUE(held);
      PooledLease next = co_await f.acquire();
      EXPECT_EQ(next.caps.version, max_size == 2 ? 2u : 1u);
      EXPECT_EQ(f.fake.calls(), static_cast<int>(max_size));
      // Once its user takes data the connection is no longer passed over.
      EXPECT_TRUE((co_await paused.recv()).has_value());
      EXPECT_TRUE(co_await velt::testing::yield_until([&] { return !first.dispatcher.reader_held(); }));
    }));
  }
}

TEST(AcquirePooled, ABurstOfAcquirersOpensNoMoreConnectionsThanThePoolSize) {
  // A thousand acquirers at once while connections take a while to make:
  // those being made count toward the size, the rest wait in line for a
  // connection or for room in one, and every acquirer gets its lease.
  PoolFixture f(4, 8);
  f.fake.always(Step::connect(50ms));
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    constexpr int kAcquirers = 1000;
    int opened = 0;
    int failed = 0;
    std::size_t most_pooled = 0;
    auto one = [&]() -> asio::awaitable<void> {
      auto lease = co_await f.pool->acquire();
      if (!lease.ok()) {
        ++failed;
        co_return;
      }
      most_pooled = std::max(most_pooled, f.pool->connection_count());
      auto stream = co_await lease->dispatcher.open_stream(bytes_of("req"));
      (stream.ok() ? opened : failed) += 1;
      co_await yield_now();  // holds its stream for a moment
    };
    std::vector<Spawned<void>> tasks;
    for (int i = 0; i < kAcquirers; ++i) tasks.push_back(spawn(ex, one()));
    std::function<bool()> all_done = [&] {
      return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t.done(); });
    };
    co_await drive_until(f.clock, all_done, 10ms, 9s);
    EXPECT_TRUE(all_done());
    EXPECT_EQ(opened, kAcquirers);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(f.fake.calls(), 4) << "connections made";
    EXPECT_LE(most_pooled, 4u);
    EXPECT_EQ(f.pool->connection_count(), 4u);
  }));
}

TEST(AcquirePooled, AFailedConnectionAttemptLetsTheNextAcquirerTry) {
  // The place of an attempt that fails is free again at once: with room
  // for one connection, a waiter behind it makes its own attempt.
  PoolFixture f(1, 8);
  f.fake.script({Step::fail("refused")}, Step::connect(50ms));
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    velt::testing::CapturedOutput quiet;
    auto ex = co_await asio::this_coro::executor;
    auto a = start(ex, f.pool->acquire());
    auto b = start(ex, f.pool->acquire());
    std::function<bool()> both = [&] { return a.done() && b.done(); };
    co_await drive_until(f.clock, both, 10ms, 5s);
    auto got_a = *co_await a.join();
    auto got_b = *co_await b.join();
    EXPECT_TRUE(got_a.ok());
    EXPECT_TRUE(got_b.ok());
    // The second acquirer connects while the first waits to retry, and the
    // retry finds that connection with room.
    EXPECT_EQ(f.fake.calls(), 2);
    EXPECT_EQ(f.pool->connection_count(), 1u);
  }));
}

TEST(PrunePooled, ABurstsIdleConnectionsGoAtAHeartbeatTickWithoutARequest) {
  PoolFixture f(4, 8);
  f.config->pool_idle_timeout_secs = 90;
  auto& st = f.fake.state();
  st.client_options.clock = &f.clock;
  HeartbeatSettings heartbeat;
  heartbeat.on_tick = UpstreamPool::tick_hook(f.pool);
  st.heartbeat = heartbeat;
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    {
      std::vector<veil::MuxStream> burst;
      for (int i = 0; i < 32; ++i) {
        PooledLease lease = co_await f.acquire();
        burst.push_back(co_await open_on(lease));
      }
    }
    EXPECT_EQ(f.fake.calls(), 4);
    std::function<bool()> emptied = [&] { return f.pool->connection_count() == 0; };
    const auto took = co_await drive_until(f.clock, emptied, 1s, 150s);
    EXPECT_EQ(f.pool->connection_count(), 0u);
    // Kept while idle for the timeout (their pings answered), gone at the
    // first tick past it.
    EXPECT_GT(took, 90s);
    EXPECT_LE(took, 101s);
    EXPECT_EQ(f.fake.calls(), 4) << "no acquisition in between";
  }));
}

TEST(AcquirePooled, RetriesOneFailedConnectionAfter750Ms) {
  PoolFixture f(4, 8);
  f.fake.script({Step::fail("boom 1"), Step::fail("boom 2")});
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    velt::testing::CapturedOutput capture;
    auto ex = co_await asio::this_coro::executor;
    auto op = start(ex, f.pool->acquire());
    const auto took = co_await drive(f.clock, op);
    auto r = *co_await op.join();
    EXPECT_EQ(capture.err(),
              "upstream `a`: acquire failed (attempt 1/2), retrying in 750ms: boom 1\n");
    EXPECT_EQ(took, 750ms);
    CO_ASSERT(!r.ok());
    EXPECT_EQ(r.error().display(), "boom 2");
    EXPECT_EQ(f.pool->health().consecutive_failures, 2u);
    EXPECT_EQ(f.fake.calls(), 2);
  }));
}

TEST(AcquirePooled, SuccessRecordsTheConnectTime) {
  PoolFixture f(4, 8);
  f.fake.script({Step::fail("boom"), Step::connect(120ms)});
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    velt::testing::CapturedOutput quiet;
    auto ex = co_await asio::this_coro::executor;
    auto op = start(ex, f.pool->acquire());
    co_await drive(f.clock, op);
    auto r = *co_await op.join();
    CO_ASSERT(r.ok());
    EXPECT_EQ(f.pool->health().consecutive_failures, 0u);
    EXPECT_DOUBLE_EQ(f.pool->health().rtt_ewma_ms, 120.0);
    EXPECT_EQ(f.order(), (std::vector<std::uint32_t>{2}));
  }));
}

// ------------------------------------------------------------ dedicated

TEST(OpenDedicatedStream, NewConnectionPerStreamOutsideThePool) {
  PoolFixture f(4, 8);
  f.fake.script({Step::connect(50ms)});
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto op = start(ex, f.pool->open_stream(bytes_of("req"), "open UDP association"));
    co_await drive(f.clock, op);
    auto r = *co_await op.join();
    CO_ASSERT(r.ok());
    CO_ASSERT(r->dedicated.has_value());
    EXPECT_EQ(r->dedicated->open_streams(), 1u);
    EXPECT_EQ(r->caps.flags, 0x20u);
    EXPECT_EQ(f.order(), std::vector<std::uint32_t>{}) << "never pooled";
    EXPECT_DOUBLE_EQ(f.pool->health().rtt_ewma_ms, 50.0);
    veil::MuxItem first = co_await r->stream.recv();
    CO_ASSERT(first.has_value());
    EXPECT_EQ(text_of(first->data), "ok");
  }));
}

TEST(OpenDedicatedStream, FailuresCarryTheLabelAndCount) {
  struct Case {
    const char* name;
    bool connect_fails;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"connect fails", true, "open UDP association: acquire dedicated upstream: refused"},
      {"stream open fails", false, "open UDP association: dedicated stream open failed: dispatcher closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolFixture f(4, 8);
    f.fake.state().dead_on_arrival = true;  // every open finds the connection closed
    if (c.connect_fails) f.fake.always(Step::fail("refused"));
    f.pool->with_health([&](UpstreamHealth& h) { h.consecutive_failures = 1; });
    EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
      auto r = co_await f.pool->open_stream(bytes_of("req"), "open UDP association");
      CO_ASSERT(!r.ok());
      EXPECT_EQ(r.error().display(), c.error);
      // A failed connect adds to the count; a failed open follows a connect
      // that reset it.
      EXPECT_EQ(f.pool->health().consecutive_failures, c.connect_fails ? 2u : 1u);
    }));
  }
}

}  // namespace
}  // namespace velt::client
