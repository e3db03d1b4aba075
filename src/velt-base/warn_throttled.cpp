#include "velt/base/warn_throttled.hpp"

#include "velt/base/output.hpp"

namespace velt::base {

ThrottledWarnings::ThrottledWarnings(Clock& clock, Print print)
    : clock_(clock), print_(print ? std::move(print) : Print(&err_line)) {}

bool ThrottledWarnings::warn(std::string_view key, std::string_view message) {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  auto it = last_.find(std::string(key));
  if (it == last_.end()) {
    last_.emplace(std::string(key), now);
  } else {
    if (it->second > now) return false;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - it->second);
    if (elapsed < kWarnThrottleInterval) return false;
    it->second = now;
  }
  print_(message);
  return true;
}

}  // namespace velt::base
