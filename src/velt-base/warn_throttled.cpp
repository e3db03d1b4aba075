/*
 * Prints a warning only when its key's throttle entry accepts the current time. One mutex covers
 * both lookup and printing, so the print callback must not call warn.
 */
#include "velt/base/warn_throttled.hpp"

#include "velt/base/output.hpp"

namespace velt::base {

ThrottledWarnings::ThrottledWarnings(Clock& clock, Print print)
    : clock_(clock), print_(print ? std::move(print) : Print(&err_line)) {}

bool ThrottledWarnings::warn(std::string_view key, std::string_view message) {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  auto [it, added] = last_.try_emplace(std::string(key), kWarnThrottleInterval);
  (void)added;
  if (!it->second.record(now)) return false;
  print_(message);
  return true;
}

}  // namespace velt::base
