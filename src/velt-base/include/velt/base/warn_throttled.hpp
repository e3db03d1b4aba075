#pragma once
// Keyed, rate-limited warnings: one line per key per 10 s, whatever the
// message, so a flood of one kind of event (dropped datagrams, refused
// flows) leaves one line in the log instead of thousands.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "velt/base/clock.hpp"
#include "velt/base/report_every.hpp"

namespace velt::base {

inline constexpr std::chrono::seconds kWarnThrottleInterval{10};

class ThrottledWarnings {
 public:
  using Print = std::function<void(std::string_view)>;

  // `print` writes one line (standard error by default).
  explicit ThrottledWarnings(Clock& clock, Print print = {});

  // Prints `message` unless `key` was printed less than 10 seconds ago (an
  // instant in the future counts as less). True when printed. The print
  // happens under the lock, so one key never prints twice at once.
  bool warn(std::string_view key, std::string_view message);

 private:
  Clock& clock_;
  Print print_;
  std::mutex mu_;
  std::unordered_map<std::string, ReportEvery> last_;  // one per key; entries are never removed
};

}  // namespace velt::base
