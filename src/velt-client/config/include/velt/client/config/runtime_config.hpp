#pragma once
// The validated configuration every component reads, and the validation
// that builds it from the file's record.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velt/base/result.hpp"
#include "velt/client/config/client_config.hpp"
#include "velt/net/ip_text.hpp"
#include "velt/routing/routing_config.hpp"

namespace velt::client {

// Number of addresses the fake-IP range can hand out; a larger
// `fake_ip_capacity` is clamped to it so that no address serves two names.
inline constexpr std::uint64_t kFakeIpRangeCapacity = 131069;

// Durations taken from configuration values saturate: the longest duration
// kept is the longest one a steady-clock time point can still add without
// overflowing its count of nanoseconds.
std::chrono::milliseconds saturating_millis(std::uint64_t ms);
std::chrono::seconds saturating_seconds(std::uint64_t secs);

struct RuntimeConfig {
  // The settings carried over from the file as they are.
  VELT_CLIENT_SETTINGS(VELT_DECLARE_SETTING, VELT_SKIP_SETTING)

  // The forms validation derives from the other settings.
  net::SocketAddr mixed_listen_addr;
  std::string default_upstream;
  std::optional<std::uint64_t> session_rotation_secs;
  std::chrono::milliseconds game_p2p_no_reply_timeout{2500};
  std::chrono::seconds game_p2p_suppress_ttl{60};
  std::set<std::string> turboplay_process_names;

  // The ids of `upstreams`, in configuration order.
  std::vector<std::string> upstream_ids() const;
};

// Where validation writes its deprecation warnings (one line per call).
using WarningSink = std::function<void(std::string_view)>;
// Writes each warning as a line on standard error.
void warn_to_stderr(std::string_view line);

// Applies the validation rules in order; the first failing rule's message is
// the error. Warnings go to `warn` as they arise and never stop validation.
base::Result<RuntimeConfig, std::string> validate_client_config(
    ClientConfig config, const WarningSink& warn = warn_to_stderr);

std::string tun_requires_dns_error();

// Trims Unicode white space, lower-cases ASCII letters, drops empty entries.
std::set<std::string> normalize_process_names(const std::vector<std::string>& names);

}  // namespace velt::client
