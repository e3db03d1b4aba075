#pragma once
// ReportEvery: the one rule for "count events and report them every so
// often". The first event is reported at once; after that at most one report
// per interval, carrying how many events came since the previous report (the
// reported one included). An instant before the last report counts as too
// soon. Thread-safe.

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "velt/base/clock.hpp"

namespace velt::base {

class ReportEvery {
 public:
  explicit ReportEvery(Clock::Duration interval) : interval_(interval) {}
  ReportEvery(const ReportEvery&) = delete;
  ReportEvery& operator=(const ReportEvery&) = delete;

  // Counts one event at `now`; when a report is due, the events to report.
  std::optional<std::uint64_t> record(Clock::TimePoint now) {
    std::lock_guard lock(mu_);
    ++pending_;
    if (last_ && now - *last_ < interval_) return std::nullopt;
    last_ = now;
    return std::exchange(pending_, 0);
  }

 private:
  const Clock::Duration interval_;
  std::mutex mu_;
  std::uint64_t pending_ = 0;
  std::optional<Clock::TimePoint> last_;
};

}  // namespace velt::base
