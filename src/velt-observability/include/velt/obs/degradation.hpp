#pragma once
// The degradation record: once a minute the sampler stores how much traffic
// moved since the previous minute and how slow the default upstream was, in
// a ring of the newest 1440 samples (one day); on demand the report groups
// the samples by UTC hour of day and names the best and the worst hour by
// throughput.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "velt/base/clock.hpp"
#include "velt/obs/transport_counters.hpp"

namespace velt::obs {

inline constexpr std::size_t kDegradationRingCapacity = 1440;
inline constexpr auto kDegradationSampleInterval = std::chrono::seconds(60);

// The counters whose growth a sample keeps, in sample order.
inline constexpr std::array<Counter, 8> kTrackedCounters = {
    Counter::data_bytes_sent,         Counter::data_bytes_received,  Counter::reconnect_attempts,
    Counter::reconnect_failed,        Counter::resume_attempts,      Counter::resume_failed,
    Counter::pmtu_blackholes_detected, Counter::tun_udp_replies_dropped,
};

struct DegradationSample {
  std::uint64_t has_rtt = 0;  // 1 when `rtt_ms` holds a figure
  double rtt_ms = 0.0;
  std::uint64_t unix_secs = 0;
  // Growth of the tracked counters since the previous snapshot, in
  // kTrackedCounters order.
  std::array<std::uint64_t, kTrackedCounters.size()> deltas{};
  std::uint32_t elapsed_secs = 1;

  std::uint64_t delta(Counter c) const;
};

struct DegradationReport {
  std::uint8_t best_hour_utc = 0;
  std::uint8_t worst_hour_utc = 0;
  std::uint64_t best_throughput_bps = 0;
  std::uint64_t worst_throughput_bps = 0;
  double throughput_ratio = 0.0;
  std::optional<double> best_hour_rtt_ms;
  std::optional<double> worst_hour_rtt_ms;

  friend bool operator==(const DegradationReport&, const DegradationReport&) = default;
};

// The previous snapshot and the ring. Use only under `mutex` (see
// `DegradationState::lock`).
struct DegradationRecord {
  struct Snapshot {
    CountersSnapshot counters;
    std::uint64_t unix_secs = 0;
  };
  std::optional<Snapshot> previous;
  std::deque<DegradationSample> samples;  // oldest first
};

// Stores a sample when there is a previous snapshot, time moved forward and
// no tracked counter went down; in every case the new snapshot replaces the
// previous one.
void record_degradation_sample(DegradationRecord& record, std::uint64_t unix_secs, bool has_rtt, double rtt_ms,
                               const CountersSnapshot& counters);

// One sample's throughput: (bytes sent + received, saturating) / elapsed
// seconds, rounded down.
std::uint64_t sample_throughput_bps(const DegradationSample& sample);
// The 95th percentile by nearest rank (sorts `values`); `values` not empty.
std::uint64_t p95_nearest_rank(std::vector<std::uint64_t> values);
// The median (mean of the two middle values for an even count), or nothing
// for no values.
std::optional<double> median(std::vector<double> values);
// The UTC hour of day (0 to 23) of a time in seconds since 1970.
std::uint8_t utc_hour(std::uint64_t unix_secs);

// Best and worst hour among the hours with a non-zero throughput figure;
// nothing with fewer than two such hours.
std::optional<DegradationReport> degradation_report(std::span<const DegradationSample> samples);
std::optional<DegradationReport> degradation_report(const std::deque<DegradationSample>& samples);

// The record behind its mutex. A holder that fails while holding it marks
// it broken; a broken state is skipped by the sampler and reported as empty.
class DegradationState {
 public:
  // Runs `fn(record)` under the mutex and returns its result, or nothing
  // when the state is broken. An exception from `fn` marks it broken and is
  // passed on.
  template <typename Fn>
  auto with_record(Fn&& fn) -> std::optional<decltype(fn(std::declval<DegradationRecord&>()))> {
    std::lock_guard lock(mutex_);
    if (broken_) return std::nullopt;
    // Broken unless `fn` returns: an exception leaves the mark and goes on.
    struct MarkUnlessDone {
      bool& broken;
      bool done = false;
      ~MarkUnlessDone() {
        if (!done) broken = true;
      }
    } mark{broken_};
    auto result = fn(record_);
    mark.done = true;
    return result;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  DegradationRecord record_;
};

// The report and the sample count as the status document shows them:
// nothing and 0 for a broken state. The two are read under two separate
// acquisitions of the mutex.
struct DegradationSummary {
  std::optional<DegradationReport> report;
  std::uint64_t samples = 0;
};
DegradationSummary degradation_summary(DegradationState& state);

// The default upstream's RTT figure right now, or nothing when none is
// available (unknown upstream, busy health record, never measured).
using RttProbe = std::function<std::optional<double>()>;

// One tick: probe, snapshot the counters, read the wall clock, record.
void take_degradation_sample(DegradationState& state, const base::Clock& clock, const RttProbe& probe,
                             const TransportCounters& counters);

// Every 60 s, the first tick at once; ticks missed while the process did
// not run are skipped, not made up. Runs until cancelled.
asio::awaitable<void> run_degradation_sampler(base::Clock& clock, RttProbe probe, DegradationState& state,
                                              const TransportCounters& counters);

}  // namespace velt::obs
