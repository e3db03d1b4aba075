/*
 * Runs warm_upstream_pools against two scripted upstreams on a clock the tests drive, and checks
 * how many connections each pool holds and what is printed. Tests that connect prepare the config
 * and scripts first, spawn the warm-up in a coroutine, advance the clock until it has finished,
 * and then join it. An upstream that fails or stays silent is reported on standard error and does
 * not stop the other one. The total goes to standard output.
 */
#include "velt/client/upstream/warm_pool.hpp"

#include <gtest/gtest.h>

#include "captured_output.hpp"

#include "upstream/fake_upstream.hpp"

namespace velt::client {
namespace {

using namespace std::chrono_literals;
using namespace pooltest;

// The minimum goes into the config in the constructor, so it is set before a test starts the
// warm-up. A test that also needs a maximum sets pool_max_size itself before calling run.
struct WarmFixture : TwoUpstreams {
  explicit WarmFixture(std::uint64_t min_size) { config->pool_min_size = min_size; }
  std::size_t pooled(const std::string& id) { return pool(id).connection_count(); }
};

TEST(WarmUpstreamPools, PoolsWhatConnectsAndReportsTheRest) {
  WarmFixture f(2);
  // Of a's two attempts one connects and one is refused, while b has no script and connects both,
  // so the total is 1 + 2 = 3.
  f.fake_a.script({Step::connect(), Step::fail("refused")});
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    velt::testing::CapturedOutput capture;
    auto ex = co_await asio::this_coro::executor;
    auto op = velt::testing::spawn(ex, warm_upstream_pools(f.table));
    co_await drive(f.clock, op);
    co_await op.join();
    EXPECT_EQ(capture.err(),
              "upstream `a`: pool warmup skipped (will retry on demand): refused\n");
    EXPECT_EQ(capture.out(),
              "velt-client warm pool: 3 pre-handshaked ShadeVeil connection(s) across 2 upstream(s)\n");
    EXPECT_EQ(f.pooled("a"), 1u);
    EXPECT_EQ(f.pooled("b"), 2u);
  }));
}

TEST(WarmUpstreamPools, SilentUpstreamIsCutAfterEightSecondsAndTheNextOneStarts) {
  WarmFixture f(2);
  // "a": one attempt connects after 1 s, the other never ends.
  f.fake_a.script({Step::connect(1s), Step::hang()});
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    velt::testing::CapturedOutput capture;
    auto ex = co_await asio::this_coro::executor;
    auto op = velt::testing::spawn(ex, warm_upstream_pools(f.table));
    std::function<bool()> b_started = [&] { return f.fake_b.calls() > 0; };
    const auto until_b = co_await drive_until(f.clock, b_started, 100ms, 20s);
    // b is first called only when a's limit has run out, so upstreams are warmed one after the
    // other and a silent one delays the next by at most 8 s.
    EXPECT_EQ(until_b, 8s);
    EXPECT_EQ(f.pooled("a"), 1u) << "the connection made in time stays pooled";
    co_await drive(f.clock, op, 100ms, 20s);
    co_await op.join();
    EXPECT_EQ(f.fake_a.cancelled(), 1) << "the remaining attempt is cancelled";
    EXPECT_EQ(capture.err(),
              "upstream `a`: pool warm-up timed out after 8 s; will retry on demand\n");
    EXPECT_EQ(capture.out(),
              "velt-client warm pool: 3 pre-handshaked ShadeVeil connection(s) across 2 upstream(s)\n");
  }));
}

// The proxy port is open while the warm-up connects: an acquirer that comes
// meanwhile counts the warm-up's attempts toward the pool's size, waits for
// them instead of connecting past the size, and gets a warm connection.
TEST(WarmUpstreamPools, AttemptsInFlightCountTowardThePoolSize) {
  struct Case {
    const char* name;
    std::uint64_t min_size;
    std::uint64_t max_size;
    int connections;  // made in all: the warm-up's and the acquirer's
  };
  // Each row ends at two connections: a minimum of 2 gives 2 + 0, a minimum of 1 leaves one for an
  // acquirer, and a minimum of 3 is held to the maximum of 2.
  const Case cases[] = {
      {"the warm-up fills the pool", 2, 2, 2},
      {"the warm-up leaves room", 1, 2, 2},
      {"a minimum above the size makes only the size", 3, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WarmFixture f(c.min_size);
    f.config->pool_max_size = c.max_size;
    // One more success is scripted than the pool may use, so connecting past the size would show
    // as a third call.
    f.fake_a.script({Step::connect(1s), Step::connect(1s), Step::connect(1s)});
    EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
      velt::testing::CapturedOutput capture;
      auto ex = co_await asio::this_coro::executor;
      auto warm = velt::testing::spawn(ex, warm_upstream_pools(f.table));
      std::function<bool()> warming = [&] { return f.fake_a.calls() > 0; };
      co_await drive_until(f.clock, warming, 10ms, 1s);
      // Two acquirers in the middle of the warm-up, each wanting a stream.
      auto first = start(ex, f.pool("a").acquire());
      auto second = start(ex, f.pool("a").acquire());
      co_await drive(f.clock, first, 100ms, 20s);
      co_await drive(f.clock, second, 100ms, 20s);
      co_await drive(f.clock, warm, 100ms, 20s);
      auto first_lease = *co_await first.join();
      auto second_lease = *co_await second.join();
      EXPECT_TRUE(first_lease.ok());
      EXPECT_TRUE(second_lease.ok());
      co_await warm.join();
      EXPECT_EQ(f.fake_a.calls(), c.connections);
      EXPECT_EQ(f.pooled("a"), static_cast<std::size_t>(c.connections));
    }));
  }
}

TEST(WarmUpstreamPools, MinimumSizeZeroConnectsNothing) {
  WarmFixture f(0);
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    velt::testing::CapturedOutput capture;
    // Nothing has to wait with a minimum of zero, so the call is awaited without driving the
    // clock.
    co_await warm_upstream_pools(f.table);
    EXPECT_EQ(capture.out(),
              "velt-client warm pool: 0 pre-handshaked ShadeVeil connection(s) across 2 upstream(s)\n");
    EXPECT_EQ(f.fake_a.calls() + f.fake_b.calls(), 0);
  }));
}

}  // namespace
}  // namespace velt::client
