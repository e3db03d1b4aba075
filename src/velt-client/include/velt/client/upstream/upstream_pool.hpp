#pragma once
// Per-upstream shared state: the health record with its circuit breaker, the
// queue of established connections, and the table of pools keyed by
// upstream id that start-up builds once. Also the two ways a caller gets a
// connection: a share of a pooled one, or a dedicated one for one stream.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "velt/base/bytes.hpp"
#include "velt/base/clock.hpp"
#include "velt/base/result.hpp"
#include "velt/client/client_config.hpp"
#include "velt/client/runtime_config.hpp"
#include "velt/client/upstream/upstream_types.hpp"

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

// Establishes one new connection to an upstream (the configuration copy
// carries the pinned addresses). Errors come back as their display text.
using UpstreamConnector = std::function<asio::awaitable<base::Result<PooledDispatcher, std::string>>(
    UpstreamConfig, std::shared_ptr<const RuntimeConfig>)>;

// Connection attempts within one acquisition, and the pause before the
// second (attempt × this).
inline constexpr std::uint32_t kAcquireAttempts = 2;
inline constexpr auto kAcquireRetryStep = std::chrono::milliseconds(750);
// How often an acquirer looks again while every connection is full and the
// pool may not grow.
inline constexpr auto kPoolFullPoll = std::chrono::milliseconds(20);
// The longest one acquisition attempt may take, its connection attempt and
// its waits for room included; a silent upstream or a pool that never frees a
// slot fails the attempt instead of holding the caller forever. An attempt
// cut short by it counts as a failed connection (so the second attempt
// follows); at most kAcquireAttempts × this plus the pauses in all.
inline constexpr auto kAcquireDeadline = std::chrono::seconds(10);

struct UpstreamPool {
  UpstreamConfig upstream_config;
  std::shared_ptr<const RuntimeConfig> runtime_config;
  // Held only for one health rule or breaker inspection, never across a wait.
  std::mutex health_mutex;
  UpstreamHealth health;
  // Every pooled connection, busy or not; the front was handed out longest
  // ago. Held only to prune, choose or push, never across a wait, and never
  // together with `health_mutex`.
  std::mutex idle_mutex;
  std::deque<PooledDispatcher> idle;
  // How new connections are made (tests put a fake one here).
  UpstreamConnector connector;
  // Time and waiting for acquisitions, retries and the breaker.
  base::Clock* clock = &base::system_clock_source();

  UpstreamPool(UpstreamConfig config, std::shared_ptr<const RuntimeConfig> runtime)
      : upstream_config(std::move(config)), runtime_config(std::move(runtime)) {}

  // Applies one health rule under `health_mutex`.
  void record_success(double sample_ms);
  void record_failure();
  // Pooled connections right now.
  std::size_t idle_len();
};

// A share of a pooled connection with room for one more stream: the least
// recently handed-out one, or a new one when none has room and the pool may
// grow. Connection failures are retried once; the last error text is
// returned unchanged, or a timeout text after kAcquireDeadline.
// What the lease is for: the native side channel never gets a connection
// whose canonical session a native set-up found expired.
enum class PoolUse : std::uint8_t { Streams, NativeUdp };
asio::awaitable<base::Result<PooledLease, std::string>> acquire_pooled(UpstreamPool& pool,
                                                                      PoolUse use = PoolUse::Streams);

// A new connection, never pooled, carrying one stream opened with `request`.
// Errors are prefixed with `label`.
asio::awaitable<base::Result<TunnelStream, std::string>> open_dedicated_stream(base::Bytes request, std::string label,
                                                                                UpstreamPool& pool);

// One pool per configured upstream, built before any task starts and
// read-only afterwards.
using UpstreamTable = std::map<std::string, std::shared_ptr<UpstreamPool>, std::less<>>;

UpstreamTable build_upstream_table(const std::shared_ptr<const RuntimeConfig>& config);

}  // namespace velt::client
