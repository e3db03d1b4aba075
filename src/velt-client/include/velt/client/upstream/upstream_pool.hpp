#pragma once
// Per-upstream shared state: the health record with its circuit breaker, and
// the table of pools keyed by upstream id that start-up builds once.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "velt/client/client_config.hpp"
#include "velt/client/runtime_config.hpp"

namespace velt::client {

using HealthClock = std::chrono::steady_clock;

struct UpstreamHealth {
  static constexpr std::uint32_t kTripAfter = 3;
  static constexpr auto kOpenFor = std::chrono::seconds(30);

  std::optional<HealthClock::time_point> open_until;  // breaker open while in the future
  double rtt_ewma_ms = 0.0;                           // 0.0: no sample yet
  std::uint32_t consecutive_failures = 0;

  // A completed connection: closes the breaker and folds the connect time
  // into the average.
  void record_success(double sample_ms);
  // Any failure; from the third in a row on, (re)opens the breaker for 30 s
  // and prints the breaker line each time.
  void record_failure(HealthClock::time_point now = HealthClock::now());

  enum class Breaker : std::uint8_t { Closed, Open };
  // Open while `open_until` lies ahead; an expired breaker is closed here
  // and the failure count restarts.
  Breaker inspect(HealthClock::time_point now);
};

// The connect time of an attempt as fractional milliseconds.
double elapsed_ms(HealthClock::duration d);

struct UpstreamPool {
  UpstreamConfig upstream_config;
  std::shared_ptr<const RuntimeConfig> runtime_config;
  // Held only for one health rule or breaker inspection, never across a wait.
  std::mutex health_mutex;
  UpstreamHealth health;

  UpstreamPool(UpstreamConfig config, std::shared_ptr<const RuntimeConfig> runtime)
      : upstream_config(std::move(config)), runtime_config(std::move(runtime)) {}
};

// One pool per configured upstream, built before any task starts and
// read-only afterwards.
using UpstreamTable = std::map<std::string, std::shared_ptr<UpstreamPool>, std::less<>>;

UpstreamTable build_upstream_table(const std::shared_ptr<const RuntimeConfig>& config);

}  // namespace velt::client
