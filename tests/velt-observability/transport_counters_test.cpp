/*
 * Checks that transport counters start at zero, lose no concurrent adds and stay consistent in
 * snapshots taken while writers run. Values go in through add and come out through snapshot or
 * get. In the concurrent test the main thread keeps taking snapshots until a helper thread has
 * joined the writers. The last test shows that two Observations objects share no counts.
 */
#include "velt/obs/transport_counters.hpp"
#include "velt/obs/observations.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velt::obs {
namespace {

TEST(TransportCounters, NamesInReportOrder) {
  EXPECT_EQ(counter_name(Counter::reality_handshakes_ok), "reality_handshakes_ok");
  EXPECT_EQ(counter_name(Counter::pmtu_blackholes_detected), "pmtu_blackholes_detected");
  EXPECT_EQ(counter_name(Counter::reconnect_attempts), "reconnect_attempts");
  EXPECT_EQ(counter_name(Counter::tun_udp_flows_opened), "tun_udp_flows_opened");
  EXPECT_EQ(counter_name(Counter::data_bytes_received), "data_bytes_received");
  // Holds only while data_bytes_received is the last enumerator; a counter appended after it and
  // included in the count fails here.
  EXPECT_EQ(static_cast<std::size_t>(Counter::data_bytes_received) + 1, kCounterCount);
}

TEST(TransportCounters, FreshRecordIsAllZeroAndAddsAreAtomic) {
  TransportCounters counters;
  auto zero = counters.snapshot();
  for (auto v : zero.values) EXPECT_EQ(v, 0u);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        counters.add(Counter::reconnect_attempts);
        // A step other than 1 on a second counter: 4 threads times 10000 rounds times 3 gives
        // 120000. A lost update would leave the total short.
        counters.add(Counter::data_bytes_sent, 3);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto s = counters.snapshot();
  EXPECT_EQ(s[Counter::reconnect_attempts], 40000u);
  EXPECT_EQ(s[Counter::data_bytes_sent], 120000u);
  EXPECT_EQ(s[Counter::data_bytes_received], 0u);
}

// Attempts are counted before their outcomes; a snapshot taken while
// attempts end must never show more outcomes than attempts.
TEST(TransportCounters, SnapshotNeverShowsMoreOutcomesThanAttempts) {
  TransportCounters counters;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200000; ++i) {
        counters.add(Counter::reconnect_attempts);
        // Thread 0 succeeds on even rounds and thread 1 on odd ones, so both outcomes keep
        // growing. The attempt has to be added first, or a snapshot between the two adds could
        // show an outcome without its attempt.
        counters.add((i + t) % 2 == 0 ? Counter::reconnect_success : Counter::reconnect_failed);
        counters.add(Counter::resume_attempts);
        counters.add(i % 3 == 0 ? Counter::resume_failed : Counter::resume_success);
      }
    });
  }
  // Joins on a thread of its own so that this one can take snapshots meanwhile; done is set only
  // after both writers have finished.
  std::thread ender([&] {
    for (auto& w : writers) w.join();
    done.store(true);
  });
  std::size_t taken = 0;
  std::size_t broken = 0;
  std::string first_broken;
  while (!done.load()) {
    const auto s = counters.snapshot();
    ++taken;
    const bool reconnects = s[Counter::reconnect_success] + s[Counter::reconnect_failed] <= s[Counter::reconnect_attempts];
    const bool resumes = s[Counter::resume_success] + s[Counter::resume_failed] <= s[Counter::resume_attempts];
    // The post-increment runs only for an inconsistent snapshot, so each one is counted but only
    // the first is described.
    if (!(reconnects && resumes) && broken++ == 0) {
      first_broken = "reconnect " + std::to_string(s[Counter::reconnect_success]) + "+" +
                     std::to_string(s[Counter::reconnect_failed]) + " of " +
                     std::to_string(s[Counter::reconnect_attempts]) + ", resume " +
                     std::to_string(s[Counter::resume_success]) + "+" + std::to_string(s[Counter::resume_failed]) +
                     " of " + std::to_string(s[Counter::resume_attempts]);
    }
  }
  ender.join();
  EXPECT_EQ(broken, 0u) << "of " << taken << " snapshots; first: " << first_broken;
  const auto end = counters.snapshot();
  // Exact once the writers are joined: 2 threads times 200000 rounds.
  EXPECT_EQ(end[Counter::reconnect_attempts], 400000u);
  EXPECT_EQ(end[Counter::reconnect_success] + end[Counter::reconnect_failed], 400000u);
}

TEST(TransportCounters, EachOwnerKeepsItsOwnRecord) {
  // Two owners (two tests, or a test and the program) never see each
  // other's counts or refusals.
  Observations first;
  Observations second;
  first.counters.add(Counter::reconnect_failed);
  first.game_udp_refusals.fetch_add(1);
  EXPECT_EQ(first.counters.get(Counter::reconnect_failed), 1u);
  EXPECT_EQ(first.game_udp_refusals.load(), 1u);
  EXPECT_EQ(second.counters.snapshot().values, CountersSnapshot{}.values);
  EXPECT_EQ(second.game_udp_refusals.load(), 0u);
  EXPECT_EQ(degradation_summary(second.degradation).samples, 0u);
}

}  // namespace
}  // namespace velt::obs
