#pragma once
// Per-upstream shared state: the health record with its circuit breaker, the
// queue of established connections, and the table of pools keyed by
// upstream id that start-up builds once. A caller gets a share of a pooled
// connection (acquire) or a dedicated connection for one stream
// (open_stream).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "velt/base/bounded_queue.hpp"
#include "velt/base/bytes.hpp"
#include "velt/base/clock.hpp"
#include "velt/base/result.hpp"
#include "velt/base/signal.hpp"
#include "velt/client/config/client_config.hpp"
#include "velt/client/config/runtime_config.hpp"
#include "velt/client/upstream/pool_error.hpp"
#include "velt/client/upstream/upstream_error.hpp"
#include "velt/client/upstream/upstream_types.hpp"

namespace velt::client {

struct EstablishHandles;

struct UpstreamHealth {
  static constexpr std::uint32_t kTripAfter = 3;
  static constexpr auto kOpenFor = std::chrono::seconds(30);

  std::optional<base::Clock::TimePoint> open_until;  // breaker open while in the future
  double rtt_ewma_ms = 0.0;                          // 0.0: no sample yet
  std::uint32_t consecutive_failures = 0;

  // A completed connection: closes the breaker and folds the connect time
  // into the average.
  void record_success(double sample_ms);
  // Any failure; from the third in a row on, (re)opens the breaker for 30 s
  // and prints the breaker line each time.
  void record_failure(base::Clock::TimePoint now);

  enum class Breaker : std::uint8_t { Closed, Open };
  // Open while `open_until` lies ahead; an expired breaker is closed here
  // and the failure count restarts.
  Breaker inspect(base::Clock::TimePoint now);
};

// The connect time of an attempt as fractional milliseconds.
double elapsed_ms(base::Clock::Duration d);

// Establishes one new connection to an upstream (the configuration copy
// carries the pinned addresses).
using UpstreamConnector = std::function<asio::awaitable<base::Result<PooledDispatcher, UpstreamError>>(
    UpstreamConfig, std::shared_ptr<const RuntimeConfig>)>;

// Connection attempts within one acquisition, and the pause before the
// second (attempt × this).
inline constexpr std::uint32_t kAcquireAttempts = 2;
inline constexpr auto kAcquireRetryStep = std::chrono::milliseconds(750);
// The longest one acquisition attempt may take, its connection attempt and
// its waits for room included; a silent upstream or a pool that never frees a
// slot fails the attempt instead of holding the caller forever. An attempt
// cut short by it counts as a failed connection (so the second attempt
// follows); at most kAcquireAttempts × this plus the pauses in all.
inline constexpr auto kAcquireDeadline = std::chrono::seconds(10);

// What a lease is for: the native side channel never gets a connection
// whose canonical session a native set-up found expired.
enum class PoolUse : std::uint8_t { Streams, NativeUdp };

// The connections of one upstream and its health record.
//
// Every connection the pool holds, busy or not, sits in one queue whose
// front was handed out longest ago. An acquirer takes the first live one
// with room for a stream, or makes a new one while the pool may grow (the
// connections being made count toward its size); a
// connection whose reader one stream holds (its user takes no data, see
// MuxDispatcher::reader_held) is taken only when the pool may not grow. When
// every connection is full and the pool may not grow, acquirers wait in
// line: a stream that goes away, a connection that dies, leaves or joins the
// pool, or a connection attempt that ends wakes the first in line, who passes the turn on when it leaves the
// line; newcomers queue behind the ones already waiting. The acquisition
// deadline (and the next time a pooled connection expires) bounds each wait.
class UpstreamPool {
 public:
  // `clock` times acquisitions, retries and the breaker.
  UpstreamPool(UpstreamConfig config, std::shared_ptr<const RuntimeConfig> runtime, base::Clock& clock);
  ~UpstreamPool();
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  const UpstreamConfig& upstream_config() const { return upstream_config_; }
  const std::shared_ptr<const RuntimeConfig>& runtime_config() const { return runtime_config_; }

  // How new connections are made (tests put a fake one here); set before use.
  const UpstreamConnector& connector() const { return connector_; }
  void set_connector(UpstreamConnector connector) { connector_ = std::move(connector); }
  // Time and waiting for acquisitions, retries and the breaker.
  base::Clock& clock() const { return clock_; }

  // A share of a pooled connection with room for one more stream: the least
  // recently handed-out one, or a new one when none has room and the pool may
  // grow. Connection failures are retried once; the last connection error
  // is returned, or AcquireTimedOut after kAcquireDeadline.
  asio::awaitable<base::Result<PooledLease, PoolError>> acquire(PoolUse use = PoolUse::Streams);

  // A new connection, never pooled, carrying one stream opened with
  // `request`. Errors carry `label`.
  asio::awaitable<base::Result<TunnelStream, PoolError>> open_stream(base::Bytes request, std::string label);

  // Drops the connections that acquire would prune (dead, idle past
  // pool_idle_timeout_secs, or past their lifetime) without handing
  // anything out: the connections' heartbeat ticks call it, so that a
  // burst's connections go once idle although no request follows.
  void prune_expired();
  // What a connection's heartbeat calls at each tick for `pool`: its
  // prune_expired while the pool exists.
  static std::function<void()> tick_hook(const std::shared_ptr<UpstreamPool>& pool);

  // A place among the connections being made (defined below).
  class Reservation;
  // A place for one more connection, or nothing when the pooled connections
  // and those being made fill the pool already.
  std::optional<Reservation> reserve();
  // Puts a connection made on `place` at the back of the queue (the
  // warm-up); the place becomes the connection's.
  void adopt(PooledDispatcher connection, Reservation place);
  // Removes every pooled connection and hands them over (their streams keep
  // working while someone holds them).
  std::vector<PooledDispatcher> take_connections();
  // Calls `f` with the queue, front first, under the pool's lock: `f` must
  // be short and must not touch the pool.
  template <typename F>
  decltype(auto) with_connections(F&& f) const;
  // Pooled connections right now.
  std::size_t connection_count() const;
  // The same, or nothing when the pool's lock is busy (never waits).
  std::optional<std::size_t> try_connection_count() const;

  // Applies one health rule under the health lock.
  void record_success(double sample_ms);
  void record_failure();
  // A copy of the health record.
  UpstreamHealth health() const;
  // Calls `f` with the health record under its lock: `f` must be short.
  template <typename F>
  decltype(auto) with_health(F&& f) {
    std::lock_guard lock(health_mu_);
    return std::forward<F>(f)(health_);
  }
  // As with_health, or nothing (and `f` not called) when the record is busy.
  template <typename F>
  auto try_with_health(F&& f) -> std::optional<std::invoke_result_t<F, UpstreamHealth&>> {
    std::unique_lock lock(health_mu_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return std::forward<F>(f)(health_);
  }
  // The breaker state now (an expired breaker is closed on the way), or
  // nothing when the record is busy.
  std::optional<UpstreamHealth::Breaker> try_inspect(base::Clock::TimePoint now);

  // The shared part: what the connections' room watchers reach (they may
  // outlive the pool object).
  struct State;

 private:
  UpstreamConfig upstream_config_;
  std::shared_ptr<const RuntimeConfig> runtime_config_;
  UpstreamConnector connector_;
  base::Clock& clock_;
  // Held only for one health rule or inspection, never across a wait, and
  // never together with the queue's lock.
  mutable std::mutex health_mu_;
  UpstreamHealth health_;
  std::shared_ptr<State> state_;
};

struct UpstreamPool::State {
  // Held only to prune, choose, push or line up, never across a wait.
  mutable std::mutex mu;
  std::deque<PooledDispatcher> connections;
  // Connections being made for acquirers: they count toward pool_max_size.
  std::size_t connecting = 0;
  // Acquirers waiting for room, first in line at the front; each is woken
  // through its own one-item queue.
  std::deque<std::shared_ptr<base::Signal::Notifier>> line;

  // Wakes the first in line; called under `mu`.
  void wake_first() const;
  // Adds `connection` at the back and lets it wake the line when it may
  // have room again; called under `mu`.
  void push(PooledDispatcher connection, const std::shared_ptr<State>& self);
};

// A place among the connections being made: it counts toward
// pool_max_size from the moment it is taken until its connection is in the
// pool, or until it is dropped because the attempt failed or was abandoned
// (which lets the next acquirer try). Both acquire's own attempts and the
// warm-up's hold one, so that no burst, however it meets the warm-up, opens
// more connections than the pool may hold.
class UpstreamPool::Reservation {
 public:
  explicit Reservation(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Reservation(Reservation&& other) noexcept
      : state_(std::move(other.state_)), held_(std::exchange(other.held_, false)) {}
  Reservation& operator=(Reservation&& other) noexcept {
    if (this != &other) {
      give_back();
      state_ = std::move(other.state_);
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  ~Reservation() { give_back(); }

  // Drops the place, if held.
  void give_back();

 private:
  friend class UpstreamPool;
  // Called under the state's lock.
  void take_locked();
  void give_back_locked();

  std::shared_ptr<State> state_;
  bool held_ = false;
};

template <typename F>
decltype(auto) UpstreamPool::with_connections(F&& f) const {
  std::lock_guard lock(state_->mu);
  return std::forward<F>(f)(std::as_const(state_->connections));
}

// One pool per configured upstream, built before any task starts and
// read-only afterwards.
using UpstreamTable = std::map<std::string, std::shared_ptr<UpstreamPool>, std::less<>>;

// Each pool connects through connect_upstream_counted, all timed on `clock`,
// with `handles`' resolver and counters.
UpstreamTable build_upstream_table(const std::shared_ptr<const RuntimeConfig>& config, base::Clock& clock,
                                   const EstablishHandles& handles);

}  // namespace velt::client
