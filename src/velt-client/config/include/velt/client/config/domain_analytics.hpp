#pragma once
// The process-wide environment switch that prints a "domain-analytics:" line
// with the destination name of each VPN-mode connection to a name.

#include <optional>
#include <string_view>

namespace velt::client {

// The decision of `domain_analytics_enabled` for a value of the variable
// (nothing when it is not set or not valid UTF-8).
bool domain_analytics_from(std::optional<std::string_view> value);

// TIDEWATER_DOMAIN_ANALYTICS, read once on the first call; safe from any thread.
bool domain_analytics_enabled();

}  // namespace velt::client
