#pragma once
// The flow engine's warnings go through the process's keyed, rate-limited
// warnings.

#include "velt/base/warn_throttled.hpp"

namespace velt::client {

using base::kWarnThrottleInterval;
using base::process_throttled_warnings;
using base::ThrottledWarnings;
using base::warn_throttled;

}  // namespace velt::client
