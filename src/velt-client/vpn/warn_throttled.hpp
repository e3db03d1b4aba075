#pragma once
// The flow engine's warnings go through keyed, rate-limited warnings: the
// instance start-up made, which every flow finds in its context.

#include "velt/base/warn_throttled.hpp"

namespace velt::client {

using base::kWarnThrottleInterval;
using base::ThrottledWarnings;

}  // namespace velt::client
