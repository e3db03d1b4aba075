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
#include "velt/client/client_config.hpp"
#include "velt/client/socket_addr.hpp"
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
  SocketAddr mixed_listen_addr;
  std::vector<UpstreamConfig> upstreams;
  std::string default_upstream;
  std::optional<std::string> fallback_upstream;
  std::uint64_t zero_rtt_max = 1024;
  std::uint64_t pool_min_size = 1;
  std::uint64_t pool_max_size = 4;
  std::uint16_t pool_max_streams_per_conn = 8;
  std::uint64_t pool_idle_timeout_secs = 90;
  std::optional<std::uint64_t> session_rotation_secs;
  bool block_udp_443_quic = false;
  bool native_udp_enabled = false;
  bool canonical_session_enabled = false;
  std::uint64_t native_udp_max_payload = 1200;
  NativeUdpOversizedPolicy native_udp_oversized_policy = NativeUdpOversizedPolicy::Log;
  GameP2pFallbackPolicy game_p2p_fallback_policy = GameP2pFallbackPolicy::Balanced;
  std::uint32_t game_p2p_no_reply_packets = 3;
  std::chrono::milliseconds game_p2p_no_reply_timeout{2500};
  std::chrono::seconds game_p2p_suppress_ttl{60};
  bool game_services_direct_by_default = true;
  bool turboplay_requires_explicit_opt_in = true;
  bool native_udp_game_realtime_enabled = false;
  bool game_realtime_udp_over_tunnel = false;
  bool native_udp_duplicate_realtime = false;
  bool gpu_offload_experimental = false;
  std::set<std::string> turboplay_process_names;
  std::optional<routing::RoutingConfig> routing;
  std::optional<DnsConfig> dns;
  std::optional<TunConfig> tun;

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
