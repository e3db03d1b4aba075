/*
 * Turns running counter totals into per-interval samples and those into a best and worst hour of
 * the day. The sampler coroutine wakes on a fixed schedule, gathers the RTT, counters and time,
 * and stores the difference from the previous snapshot in the ring. Reports read the same record,
 * and both sides reach it through DegradationState::with_record, which holds the mutex. The
 * statistics helpers take their input by value or const reference and touch no shared state.
 */
#include "velt/obs/degradation.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <asio/this_coro.hpp>

namespace velt::obs {
namespace {

constexpr std::uint64_t kSecsPerHour = 3600;
constexpr std::size_t kHoursPerDay = 24;

struct HourSummary {
  std::uint64_t throughput_bps = 0;
  std::optional<double> rtt_ms;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing with max - b keeps the test itself from wrapping.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// A counter that is not in kTrackedCounters gives 0, the same as one that did not grow.
std::uint64_t DegradationSample::delta(Counter c) const {
  for (std::size_t i = 0; i < kTrackedCounters.size(); ++i) {
    if (kTrackedCounters[i] == c) return deltas[i];
  }
  return 0;
}

void record_degradation_sample(DegradationRecord& record, std::uint64_t unix_secs, bool has_rtt, double rtt_ms,
                               const CountersSnapshot& counters) {
  // The first call finds no previous snapshot and only sets the baseline.
  if (record.previous && record.previous->unix_secs < unix_secs) {
    const auto& before = record.previous->counters;
    const bool none_went_down = std::all_of(kTrackedCounters.begin(), kTrackedCounters.end(),
                                            [&](Counter c) { return counters[c] >= before[c]; });
    // The deltas are unsigned, so a counter that went down would wrap to a huge growth; the whole
    // sample is dropped instead.
    if (none_went_down) {
      DegradationSample sample;
      sample.has_rtt = has_rtt ? 1 : 0;
      sample.rtt_ms = rtt_ms;
      sample.unix_secs = unix_secs;
      for (std::size_t i = 0; i < kTrackedCounters.size(); ++i) {
        sample.deltas[i] = counters[kTrackedCounters[i]] - before[kTrackedCounters[i]];
      }
      sample.elapsed_secs = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(unix_secs - record.previous->unix_secs, std::numeric_limits<std::uint32_t>::max()));
      if (record.samples.size() >= kDegradationRingCapacity) record.samples.pop_front();
      record.samples.push_back(sample);
    }
  }
  // Replaced even when no sample was stored; otherwise a clock set back would block samples until
  // it caught up with the old time.
  record.previous = DegradationRecord::Snapshot{counters, unix_secs};
}

// The result is in bytes, not bits, per second: 4000 sent and 2000 received in 60 s give 100. The
// floor of 1 prevents a division by zero.
std::uint64_t sample_throughput_bps(const DegradationSample& sample) {
  const std::uint64_t bytes =
      saturating_add(sample.delta(Counter::data_bytes_sent), sample.delta(Counter::data_bytes_received));
  return bytes / std::max<std::uint32_t>(sample.elapsed_secs, 1);
}

std::uint64_t p95_nearest_rank(std::vector<std::uint64_t> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // For 20 values the rank is 1999 / 100 = 19, the second largest; an empty list would give rank 0
  // and index before the start.
  const std::size_t rank = (n * 95 + 99) / 100;  // ceil(n * 95 / 100), at least 1 for n >= 1
  return values[rank - 1];
}

std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

std::uint8_t utc_hour(std::uint64_t unix_secs) {
  return static_cast<std::uint8_t>(unix_secs / kSecsPerHour % kHoursPerDay);
}

std::optional<DegradationReport> degradation_report(std::span<const DegradationSample> samples) {
  std::array<std::vector<std::uint64_t>, kHoursPerDay> throughputs;
  std::array<std::vector<double>, kHoursPerDay> rtts;
  for (const auto& s : samples) {
    const auto h = utc_hour(s.unix_secs);
    throughputs[h].push_back(sample_throughput_bps(s));
    if (s.has_rtt == 1) rtts[h].push_back(s.rtt_ms);
  }

  std::optional<std::uint8_t> best;
  std::optional<std::uint8_t> worst;
  std::array<HourSummary, kHoursPerDay> hours;
  for (std::uint8_t h = 0; h < kHoursPerDay; ++h) {
    if (throughputs[h].empty()) continue;
    hours[h] = HourSummary{p95_nearest_rank(std::move(throughputs[h])), median(std::move(rtts[h]))};
    // An hour whose 95th percentile is 0 cannot be best or worst, and so the ratio below never
    // divides by zero.
    if (hours[h].throughput_bps == 0) continue;
    // Ties: the later hour is best, the earlier hour worst.
    if (!best || hours[h].throughput_bps >= hours[*best].throughput_bps) best = h;
    if (!worst || hours[h].throughput_bps < hours[*worst].throughput_bps) worst = h;
  }
  std::size_t kept = 0;
  for (const auto& hour : hours) kept += hour.throughput_bps != 0 ? 1 : 0;
  // With two or more hours kept, both best and worst are set, and they differ even when all
  // figures are equal, because ties go to opposite ends.
  if (kept < 2) return std::nullopt;

  DegradationReport report;
  report.best_hour_utc = *best;
  report.worst_hour_utc = *worst;
  report.best_throughput_bps = hours[*best].throughput_bps;
  report.worst_throughput_bps = hours[*worst].throughput_bps;
  report.throughput_ratio =
      static_cast<double>(report.worst_throughput_bps) / static_cast<double>(report.best_throughput_bps);
  report.best_hour_rtt_ms = hours[*best].rtt_ms;
  report.worst_hour_rtt_ms = hours[*worst].rtt_ms;
  return report;
}

std::optional<DegradationReport> degradation_report(const std::deque<DegradationSample>& samples) {
  // A span needs contiguous storage, which a deque does not offer, so the samples are copied in
  // order.
  const std::vector<DegradationSample> ordered(samples.begin(), samples.end());
  return degradation_report(std::span<const DegradationSample>(ordered));
}

DegradationSummary degradation_summary(DegradationState& state) {
  DegradationSummary summary;
  auto report = state.with_record([](DegradationRecord& r) { return degradation_report(r.samples); });
  // The outer optional is empty for a broken state, the inner one for too few usable hours; this
  // unwraps only the outer.
  if (report) summary.report = std::move(*report);
  auto count = state.with_record([](DegradationRecord& r) { return static_cast<std::uint64_t>(r.samples.size()); });
  summary.samples = count.value_or(0);
  return summary;
}

// The probe, counters and clock are read before the mutex is taken, so an exception from the probe
// does not mark the record broken.
void take_degradation_sample(DegradationState& state, const base::Clock& clock, const RttProbe& probe,
                             const TransportCounters& counters) {
  const std::optional<double> rtt = probe ? probe() : std::nullopt;
  // An RTT of exactly 0 counts as no measurement.
  const bool has_rtt = rtt.has_value() && *rtt != 0.0;
  const CountersSnapshot snapshot = counters.snapshot();
  // A clock before 1970 is clamped to 0, as a negative value would turn into a huge unsigned time.
  const std::uint64_t now = static_cast<std::uint64_t>(std::max<std::int64_t>(clock.unix_now(), 0));
  state.with_record([&](DegradationRecord& r) {
    record_degradation_sample(r, now, has_rtt, rtt.value_or(0.0), snapshot);
    // with_record keeps the result in a variable, so the function must return something other than
    // void.
    return true;
  });
}

// The clock, state and counters are held by reference and must outlive the coroutine; the probe is
// its own copy.
asio::awaitable<void> run_degradation_sampler(base::Clock& clock, RttProbe probe, DegradationState& state,
                                              const TransportCounters& counters) {
  auto next = clock.now();
  for (;;) {
    co_await clock.sleep_until(next);
    take_degradation_sample(state, clock, probe, counters);
    // Counting from the schedule rather than from the current time keeps small delays from adding
    // up.
    next += kDegradationSampleInterval;
    const auto now = clock.now();
    if (next <= now) {
      // Missed ticks are skipped: the next one is the first on the schedule
      // that still lies ahead.
      const auto behind = (now - next) / kDegradationSampleInterval + 1;
      // If next is 60 s and the time is 200 s, behind is 140 / 60 + 1 = 3 and next becomes 240 s.
      next += behind * kDegradationSampleInterval;
    }
  }
}

}  // namespace velt::obs
