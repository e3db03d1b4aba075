/*
 * Checks the record of throughput samples and the report that compares the best hour of the day
 * with the worst. Counter snapshots go in, the difference between two of them becomes a sample,
 * and samples are grouped by UTC hour into a report. The arithmetic is tested first, then the
 * report on hand-made samples, then the recording rules and the state that guards the record. The
 * last test runs the sampler coroutine on a manual clock, where each advance must wait until the
 * sampler is asleep again.
 */
#include "velt/obs/degradation.hpp"

#include <cmath>
#include <limits>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include "velt_testing.hpp"

namespace velt::obs {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kDay = 1'700'006'400 - 1'700'006'400 % 86400;  // a midnight, UTC
// The hour may be 24 or more and then falls on the next day: at_hour(24) is the following
// midnight, whose UTC hour is 0 again.
constexpr std::uint64_t at_hour(std::uint64_t h, std::uint64_t minute = 0) { return kDay + h * 3600 + minute * 60; }

// A stored sample moving `bytes` in `elapsed` seconds at `unix_secs`.
DegradationSample sample(std::uint64_t unix_secs, std::uint64_t bytes, std::uint32_t elapsed = 60,
                         std::optional<double> rtt = std::nullopt) {
  DegradationSample s;
  s.unix_secs = unix_secs;
  // Just one counter is set, so the throughput is simply bytes / elapsed; the defaults turn 60'000
  // bytes into 1000 a second.
  s.deltas[0] = bytes;  // data_bytes_sent
  s.elapsed_secs = elapsed;
  // Presence has its own flag, so a missing RTT differs from a measured 0.0.
  s.has_rtt = rtt ? 1 : 0;
  s.rtt_ms = rtt.value_or(0.0);
  return s;
}

// Sets the counters by their enum position. The third one has nothing to do with throughput and
// lets a test move a counter that the report does not use.
CountersSnapshot counters_with(std::uint64_t sent, std::uint64_t received = 0, std::uint64_t dropped = 0) {
  CountersSnapshot c;
  c.values[static_cast<std::size_t>(Counter::data_bytes_sent)] = sent;
  c.values[static_cast<std::size_t>(Counter::data_bytes_received)] = received;
  c.values[static_cast<std::size_t>(Counter::tun_udp_replies_dropped)] = dropped;
  return c;
}

TEST(DegradationArithmetic, NearestRankP95) {
  struct Case {
    std::size_t n;
    std::uint64_t expected;  // values are 1..n shuffled; the rank-th smallest
  };
  // The rank is 0.95 * n rounded up: 19 gives 18.05 and so rank 19, 20 gives exactly 19, and 21
  // gives 19.95 and so rank 20. As the values are 1 to n, the rank is also the expected value.
  for (const Case c : {Case{1, 1}, Case{2, 2}, Case{19, 19}, Case{20, 19}, Case{21, 20}, Case{100, 95}, Case{101, 96}}) {
    std::vector<std::uint64_t> values;
    for (std::size_t i = c.n; i >= 1; --i) values.push_back(i);  // descending: the function must sort
    EXPECT_EQ(p95_nearest_rank(values), c.expected) << "n=" << c.n;
  }
}

TEST(DegradationArithmetic, Median) {
  EXPECT_EQ(median({}), std::nullopt);
  EXPECT_EQ(median({7.0}), 7.0);
  EXPECT_EQ(median({9.0, 1.0, 5.0}), 5.0);
  // With an even count the two middle values are averaged: (2 + 3) / 2 = 2.5.
  EXPECT_EQ(median({4.0, 1.0, 3.0, 2.0}), 2.5);
}

TEST(DegradationArithmetic, ThroughputRoundsDownAndSaturates) {
  DegradationSample s = sample(at_hour(0), 1000, 300);
  s.deltas[1] = 199;  // data_bytes_received
  EXPECT_EQ(sample_throughput_bps(s), 3u);  // 1199 / 300
  // Adding 5 to the largest value would wrap around to 4 and look like almost no traffic, so the
  // sum has to stop at the maximum.
  s.deltas[0] = std::numeric_limits<std::uint64_t>::max();
  s.deltas[1] = 5;
  s.elapsed_secs = 1;
  EXPECT_EQ(sample_throughput_bps(s), std::numeric_limits<std::uint64_t>::max());
}

TEST(DegradationArithmetic, UtcHour) {
  EXPECT_EQ(utc_hour(0), 0);
  EXPECT_EQ(utc_hour(3599), 0);
  EXPECT_EQ(utc_hour(3600), 1);
  EXPECT_EQ(utc_hour(at_hour(23, 59)), 23);
  EXPECT_EQ(utc_hour(at_hour(24)), 0);
}

// The expected report lists the best and the worst hour, their throughputs, the worst divided by
// the best, and then the median RTT of each of the two hours. An empty one means there is nothing
// to compare.
struct ReportCase {
  const char* name;
  std::vector<DegradationSample> samples;
  std::optional<DegradationReport> expected;
};

TEST(DegradationReportTable, Cases) {
  std::vector<DegradationSample> one_hour;
  // The samples differ by a byte each but share one hour, and a report needs two hours with
  // traffic.
  for (int m = 0; m < 60; ++m) one_hour.push_back(sample(at_hour(5, m), 60'000 + m));
  std::vector<DegradationSample> twenty_one;  // hour 2: 1..21 kB/s; p95 is the 20th smallest
  for (std::uint64_t i = 1; i <= 21; ++i) twenty_one.push_back(sample(at_hour(2, i), i * 60'000));
  // A second hour at 1000 bytes a second gives the report something to compare with: 1000 / 20'000
  // is the expected ratio of 0.05.
  twenty_one.push_back(sample(at_hour(3), 60'000));

  // An hour's figure is the p95 of its samples' throughputs. In the second-to-last-but-simple
  // sense of "1000 and 500", 60'000 / 60 and 30'000 / 60 give the two rates and the ratio 0.5.
  // Hours without traffic drop out before the comparison, so an idle hour is never the worst one.
  // In the row with four RTTs the middle values 20 and 30 give 25.
  const std::vector<ReportCase> cases = {
      {"empty", {}, std::nullopt},
      {"one hour, however many samples", one_hour, std::nullopt},
      {"1000 and 500",
       {sample(at_hour(1), 60'000, 60, 10.0), sample(at_hour(2), 30'000, 60, 30.0)},
       DegradationReport{1, 2, 1000, 500, 0.5, 10.0, 30.0}},
      {"a zero hour is ignored",
       {sample(at_hour(1), 60'000), sample(at_hour(2), 0), sample(at_hour(3), 30'000)},
       DegradationReport{1, 3, 1000, 500, 0.5, std::nullopt, std::nullopt}},
      {"one non-zero hour next to a zero hour", {sample(at_hour(1), 60'000), sample(at_hour(2), 0)}, std::nullopt},
      {"ties: best latest, worst earliest, ratio 1",
       {sample(at_hour(4), 6000), sample(at_hour(9), 6000), sample(at_hour(17), 6000)},
       DegradationReport{17, 4, 100, 100, 1.0, std::nullopt, std::nullopt}},
      {"an hour without RTT still counts",
       {sample(at_hour(6), 60'000, 60, 12.0), sample(at_hour(6, 1), 60'000), sample(at_hour(7), 6000)},
       DegradationReport{6, 7, 1000, 100, 0.1, 12.0, std::nullopt}},
      {"median RTT of an even count",
       {sample(at_hour(8), 60'000, 60, 10.0), sample(at_hour(8, 1), 60'000, 60, 20.0),
        sample(at_hour(8, 2), 60'000, 60, 40.0), sample(at_hour(8, 3), 60'000, 60, 30.0), sample(at_hour(9), 6000)},
       DegradationReport{8, 9, 1000, 100, 0.1, 25.0, std::nullopt}},
      {"a five-minute gap divides by 300",
       {sample(at_hour(10), 300'000, 300), sample(at_hour(11), 6000)},
       DegradationReport{10, 11, 1000, 100, 0.1, std::nullopt, std::nullopt}},
      {"p95 of 21 samples", twenty_one, DegradationReport{2, 3, 20'000, 1000, 0.05, std::nullopt, std::nullopt}},
      {"hours wrap at midnight",
       {sample(at_hour(23), 60'000), sample(at_hour(24), 6000)},
       DegradationReport{23, 0, 1000, 100, 0.1, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(degradation_report(std::span<const DegradationSample>(c.samples)), c.expected) << c.name;
  }
}

TEST(DegradationRecordTest, FirstCallOnlyStoresTheSnapshot) {
  DegradationRecord r;
  // Counters are running totals, so one reading says nothing about a rate; it just becomes the
  // base for the next call.
  record_degradation_sample(r, at_hour(1), true, 5.0, counters_with(100));
  EXPECT_TRUE(r.samples.empty());
  ASSERT_TRUE(r.previous);
  EXPECT_EQ(r.previous->unix_secs, at_hour(1));
}

TEST(DegradationRecordTest, DeltasAndElapsed) {
  DegradationRecord r;
  record_degradation_sample(r, at_hour(1), false, 0.0, counters_with(100, 50, 2));
  // Each delta is this reading minus the previous one, so 400 - 100 = 300 sent. The time and the
  // RTT are those of the later reading.
  record_degradation_sample(r, at_hour(1, 5), true, 42.5, counters_with(400, 80, 3));
  ASSERT_EQ(r.samples.size(), 1u);
  const auto& s = r.samples.front();
  EXPECT_EQ(s.delta(Counter::data_bytes_sent), 300u);
  EXPECT_EQ(s.delta(Counter::data_bytes_received), 30u);
  EXPECT_EQ(s.delta(Counter::tun_udp_replies_dropped), 1u);
  EXPECT_EQ(s.delta(Counter::reconnect_attempts), 0u);
  EXPECT_EQ(s.elapsed_secs, 300u);
  EXPECT_EQ(s.has_rtt, 1u);
  EXPECT_EQ(s.rtt_ms, 42.5);
  EXPECT_EQ(s.unix_secs, at_hour(1, 5));
}

TEST(DegradationRecordTest, ClockStepBackSkipsOneSample) {
  DegradationRecord r;
  record_degradation_sample(r, at_hour(2), false, 0, counters_with(0));
  // No sample is stored, but this reading still replaces the earlier snapshot. Keeping the old one
  // would block sampling until the clock had passed 2:00 again.
  record_degradation_sample(r, at_hour(1), false, 0, counters_with(100));   // earlier: not stored
  // Equal times would give an elapsed time of zero, by which the throughput could not be divided.
  record_degradation_sample(r, at_hour(1), false, 0, counters_with(200));   // same time: not stored
  EXPECT_TRUE(r.samples.empty());
  // The delta 260 - 200 = 60 shows that the base is the reading just before, although that one
  // gave no sample.
  record_degradation_sample(r, at_hour(1, 1), false, 0, counters_with(260));  // from the step-back snapshot on
  ASSERT_EQ(r.samples.size(), 1u);
  EXPECT_EQ(r.samples.back().delta(Counter::data_bytes_sent), 60u);
  EXPECT_EQ(r.samples.back().elapsed_secs, 60u);
}

TEST(DegradationRecordTest, CounterGoingBackStartsAfresh) {
  DegradationRecord r;
  record_degradation_sample(r, at_hour(1), false, 0, counters_with(500, 0, 9));
  // One falling counter discards the whole sample, even though the sent bytes rose, because the
  // subtraction would wrap for the counter that fell.
  record_degradation_sample(r, at_hour(1, 1), false, 0, counters_with(600, 0, 8));  // dropped went down
  EXPECT_TRUE(r.samples.empty());
  // The delta is 700 - 600 = 100, so the discarded reading did become the new base.
  record_degradation_sample(r, at_hour(1, 2), false, 0, counters_with(700, 0, 8));
  ASSERT_EQ(r.samples.size(), 1u);
  EXPECT_EQ(r.samples.back().delta(Counter::data_bytes_sent), 100u);
}

TEST(DegradationRecordTest, ElapsedIsLimitedTo32Bits) {
  DegradationRecord r;
  record_degradation_sample(r, 1, false, 0, counters_with(0));
  // A gap of 2^33 seconds does not fit the 32-bit field. Cutting off the high bits would leave 0,
  // so the value is held at the maximum.
  record_degradation_sample(r, 1 + (std::uint64_t{1} << 33), false, 0, counters_with(0));
  ASSERT_EQ(r.samples.size(), 1u);
  EXPECT_EQ(r.samples.back().elapsed_secs, std::numeric_limits<std::uint32_t>::max());
}

TEST(DegradationRecordTest, The1441stSampleEvictsTheFirst) {
  DegradationRecord r;
  std::uint64_t t = at_hour(0);
  record_degradation_sample(r, t, false, 0, counters_with(0));
  // The base snapshot is taken at t and gives no sample, so this loop fills the ring exactly and
  // its oldest entry is at t + 60.
  for (std::uint64_t i = 1; i <= kDegradationRingCapacity; ++i) {
    record_degradation_sample(r, t + i * 60, false, 0, counters_with(i));
  }
  ASSERT_EQ(r.samples.size(), kDegradationRingCapacity);
  EXPECT_EQ(r.samples.front().unix_secs, t + 60);
  // One more sample pushes out the oldest: the size stays the same and the front moves on by a
  // minute to t + 120.
  record_degradation_sample(r, t + 1441 * 60, false, 0, counters_with(1441));
  ASSERT_EQ(r.samples.size(), kDegradationRingCapacity);
  EXPECT_EQ(r.samples.front().unix_secs, t + 120);
  EXPECT_EQ(r.samples.back().unix_secs, t + 1441 * 60);
}

TEST(DegradationStateTest, BrokenStateIsSkippedAndReportsEmpty) {
  DegradationState state;
  // Two readings leave one sample in the record, so the zero seen after the failure below cannot
  // come from a record that was empty all along.
  state.with_record([](DegradationRecord& r) {
    record_degradation_sample(r, at_hour(1), false, 0, counters_with(0));
    record_degradation_sample(r, at_hour(1, 1), false, 0, counters_with(60));
    return 0;
  });
  EXPECT_EQ(degradation_summary(state).samples, 1u);
  // The exception reaches the caller and also marks the state as broken, since a callback that
  // stops halfway may leave the record inconsistent.
  EXPECT_THROW(state.with_record([](DegradationRecord&) -> int { throw std::runtime_error("failed while held"); }),
               std::runtime_error);
  const auto summary = degradation_summary(state);
  EXPECT_EQ(summary.samples, 0u);
  EXPECT_EQ(summary.report, std::nullopt);
  // Once the state is broken, the callback's 1 does not come back; callers get an empty optional
  // and have to allow for it.
  EXPECT_EQ(state.with_record([](DegradationRecord&) { return 1; }), std::nullopt);
}

// The sampler on a manual clock: the first tick is immediate and only
// stores a snapshot; one sample a minute after that; a gap of several
// minutes gives one sample over the whole gap.
TEST(DegradationSamplerTest, TicksOnTheManualClock) {
  base::ManualClock clock(base::Clock::WallTime(std::chrono::seconds(at_hour(3))));
  DegradationState state;
  TransportCounters counters;
  std::optional<double> rtt = 0.0;  // the upstream was never measured
  auto samples = [&] { return degradation_summary(state).samples; };
  auto stored = [&] {
    // The samples are copied out inside the callback, so the test holds no reference into the
    // record while the sampler changes it. The dereference relies on the state not being broken.
    return *state.with_record([](DegradationRecord& r) { return std::vector(r.samples.begin(), r.samples.end()); });
  };
  asio::cancellation_signal stop;
  std::atomic<bool> ended{false};
  EXPECT_TRUE(testing::run_async_test(1, 10s, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The sampler receives the RTT through a function and asks again at each tick, so changing the
    // local variable later changes what the next sample holds. The bound slot lets the test end
    // the loop, and the handler notes that it has ended.
    asio::co_spawn(ex, run_degradation_sampler(clock, [&] { return rtt; }, state, counters),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
    // One pending alarm means the sampler has finished its tick and is waiting. Advancing the
    // clock before that would move time while no alarm is set.
    std::function<bool()> sleeping = [&] { return clock.pending_alarms() == 1; };
    EXPECT_TRUE(co_await testing::yield_until(sleeping));
    EXPECT_EQ(samples(), 0u);  // the immediate tick stored only a snapshot

    counters.add(Counter::data_bytes_sent, 6000);
    // One second short of the minute, so no sample may appear yet; the next advance of 1 s
    // completes it.
    clock.advance(59s);
    EXPECT_TRUE(co_await testing::yield_until(sleeping));
    EXPECT_EQ(samples(), 0u);
    rtt = 31.5;
    clock.advance(1s);
    // Both conditions are needed: the sample shows that the tick ran, and the alarm that the
    // sampler is ready for the next advance.
    std::function<bool()> one = [&] { return samples() == 1 && clock.pending_alarms() == 1; };
    EXPECT_TRUE(co_await testing::yield_until(one));
    EXPECT_EQ(stored().back().delta(Counter::data_bytes_sent), 6000u);
    EXPECT_EQ(stored().back().has_rtt, 1u);
    EXPECT_EQ(stored().back().rtt_ms, 31.5);

    // Five minutes pass at once: one tick, not five.
    rtt = std::nullopt;  // the health record is busy
    counters.add(Counter::data_bytes_received, 3000);
    clock.advance(300s);
    std::function<bool()> two = [&] { return samples() == 2 && clock.pending_alarms() == 1; };
    EXPECT_TRUE(co_await testing::yield_until(two));
    // The throughput below follows from this gap: 3000 bytes over 300 s are 10 a second, where
    // dividing by 60 would give 50.
    EXPECT_EQ(stored().back().elapsed_secs, 300u);
    EXPECT_EQ(stored().back().has_rtt, 0u);
    EXPECT_EQ(sample_throughput_bps(stored().back()), 10u);
    // The schedule stays on whole minutes from the start: the next tick is
    // 60 s after the late one (at 6 min), not later.
    clock.advance(60s);
    // The alarm is not checked this time because the clock is not advanced again.
    std::function<bool()> three = [&] { return samples() == 3; };
    EXPECT_TRUE(co_await testing::yield_until(three));
    EXPECT_EQ(stored().back().elapsed_secs, 60u);
    stop.emit(asio::cancellation_type::terminal);
    std::function<bool()> gone = [&] { return ended.load(); };
    // The coroutine uses the clock, the state and the counters declared above, so the test waits
    // for its end before they go out of scope.
    EXPECT_TRUE(co_await testing::yield_until(gone));
  }));
}

}  // namespace
}  // namespace velt::obs
