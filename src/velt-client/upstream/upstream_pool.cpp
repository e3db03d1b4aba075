#include "velt/client/upstream/upstream_pool.hpp"

#include <algorithm>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "velt/base/memory_return.hpp"
#include "velt/base/output.hpp"
#include "velt/base/with_deadline.hpp"
#include "velt/client/upstream/canonical_session.hpp"
#include "velt/client/upstream/establish.hpp"

namespace velt::client {
namespace {

using ConnectResult = base::Result<PooledDispatcher, UpstreamError>;

// The texts of acquisitions and dedicated opens.
std::string acquire_retry_line(const UpstreamPool& pool, std::uint32_t attempt, std::chrono::milliseconds wait,
                               const std::string& error) {
  return fmt::format("upstream `{}`: acquire failed (attempt {}/{}), retrying in {}ms: {}", pool.upstream_config().id,
                     attempt, kAcquireAttempts, wait.count(), error);
}

PooledLease lease_of(const PooledDispatcher& entry) {
  return PooledLease{entry.dispatcher, entry.caps, entry.canonical};
}

// Time since `then`, none when `then` lies ahead.
base::Clock::Duration since(base::Clock::TimePoint now, base::Clock::TimePoint then) {
  return now > then ? now - then : base::Clock::Duration::zero();
}

// The first instant after `t + d` (the latest instant when that is out of range).
base::Clock::TimePoint just_after(base::Clock::TimePoint t, base::Clock::Duration d) {
  constexpr auto kLatest = base::Clock::TimePoint::max();
  if (d < base::Clock::Duration::zero() || d >= kLatest - t) return kLatest;
  return t + d + base::Clock::Duration(1);
}

// A lifetime as a clock duration, saturated.
base::Clock::Duration as_duration(std::chrono::seconds s) {
  using Seconds = std::chrono::duration<std::int64_t>;
  constexpr auto kLongest = std::chrono::duration_cast<Seconds>(base::Clock::Duration::max());
  return s >= kLongest ? base::Clock::Duration::max() : std::chrono::duration_cast<base::Clock::Duration>(s);
}

// Moves out (keeping the order of the rest) every entry that is dead, was
// not handed out within `idle_timeout`, or has outlived its lifetime.
std::vector<PooledDispatcher> prune(std::deque<PooledDispatcher>& connections, base::Clock::TimePoint now,
                                    base::Clock::Duration idle_timeout) {
  std::vector<PooledDispatcher> removed;
  std::deque<PooledDispatcher> kept;
  for (auto& entry : connections) {
    const bool stays = entry.dispatcher.alive() && since(now, entry.last_used) <= idle_timeout &&
                       (!entry.max_lifetime || since(now, entry.created_at) <= as_duration(*entry.max_lifetime));
    (stays ? kept.push_back(std::move(entry)) : removed.push_back(std::move(entry)));
  }
  connections = std::move(kept);
  return removed;
}

// When the first of `connections` will have been idle or alive too long
// (the latest instant when none ever will).
base::Clock::TimePoint next_expiry(const std::deque<PooledDispatcher>& connections,
                                   base::Clock::Duration idle_timeout) {
  base::Clock::TimePoint first = base::Clock::TimePoint::max();
  for (const auto& entry : connections) {
    first = std::min(first, just_after(entry.last_used, idle_timeout));
    if (entry.max_lifetime) first = std::min(first, just_after(entry.created_at, as_duration(*entry.max_lifetime)));
  }
  return first;
}

// The first live entry with room for a stream, moved to the back. One whose
// reader a stream holds (its user takes no data) is passed over unless
// `held_too`: a new stream there would wait behind that one.
std::optional<PooledLease> hand_out(std::deque<PooledDispatcher>& connections, base::Clock::TimePoint now,
                                    std::size_t max_streams, PoolUse use, bool held_too) {
  // A connection's own limit may be lower: what the server agreed to carry.
  auto it = std::find_if(connections.begin(), connections.end(), [&](const PooledDispatcher& e) {
    if (use == PoolUse::NativeUdp && e.canonical && e.canonical->native_udp_retired.load()) return false;
    if (!held_too && e.dispatcher.reader_held()) return false;
    return e.dispatcher.alive() && e.dispatcher.open_streams() < std::min(max_streams, e.dispatcher.max_streams());
  });
  if (it == connections.end()) return std::nullopt;
  PooledDispatcher entry = std::move(*it);
  connections.erase(it);
  entry.last_used = now;
  PooledLease lease = lease_of(entry);
  connections.push_back(std::move(entry));
  return lease;
}

// Lets go of pruned connections (outside the pool's lock).
void release_pruned(std::vector<PooledDispatcher>& dropped) {
  if (dropped.empty()) return;
  // Most often these are the connections opened for a burst and idle since
  // it ended, dropped after the burst's own memory went back to the system:
  // what they held goes back too once the last has ended.
  // The return reaches the worker set the connections run on.
  const auto hold = base::return_memory_when_released(dropped.front().dispatcher.executor());
  for (auto& entry : dropped) entry.dispatcher.hold_until_gone(hold);
  dropped.clear();
}

using Waker = base::Signal::Notifier;

// One acquirer's place in the pool's line of waiters. Leaving the line
// (however the acquirer ends) passes the turn on, so that no wake-up is lost
// with a waiter that no longer looks.
class PlaceInLine {
 public:
  explicit PlaceInLine(std::shared_ptr<UpstreamPool::State> state) : state_(std::move(state)) {
    auto [tx, rx] = base::Signal::create();
    waker_ = std::make_shared<Waker>(std::move(tx));
    woken_ = std::move(rx);
  }
  PlaceInLine(const PlaceInLine&) = delete;
  PlaceInLine& operator=(const PlaceInLine&) = delete;
  ~PlaceInLine() {
    std::lock_guard lock(state_->mu);
    leave_locked();
  }

  // The rest are called under the state's lock.
  // Whether nobody waits ahead of this acquirer.
  bool first_locked() const { return state_->line.empty() || state_->line.front() == waker_; }
  void join_locked() {
    if (!in_line_) state_->line.push_back(waker_);
    in_line_ = true;
  }
  void leave_locked() {
    if (!in_line_) return;
    in_line_ = false;
    auto& line = state_->line;
    line.erase(std::find(line.begin(), line.end(), waker_));
    state_->wake_first();
  }

  // Waits to be woken, or until `until`.
  asio::awaitable<void> wait(base::Clock& clock, base::Clock::TimePoint until) {
    (void)co_await woken_.async_wait_until(clock, until, asio::use_awaitable);
  }

 private:
  std::shared_ptr<UpstreamPool::State> state_;
  std::shared_ptr<Waker> waker_;
  base::Signal::Listener woken_;
  bool in_line_ = false;
};

}  // namespace

void UpstreamHealth::record_success(double sample_ms) {
  consecutive_failures = 0;
  open_until.reset();
  rtt_ewma_ms = rtt_ewma_ms == 0.0 ? sample_ms : 0.9 * rtt_ewma_ms + 0.1 * sample_ms;
}

void UpstreamHealth::record_failure(base::Clock::TimePoint now) {
  consecutive_failures += 1;  // unsigned: wraps
  if (consecutive_failures >= kTripAfter) {
    open_until = now + kOpenFor;
    base::err_fmt("upstream health: circuit breaker tripped after {} consecutive failures; retrying in {} s",
                  consecutive_failures, kOpenFor.count());
  }
}

UpstreamHealth::Breaker UpstreamHealth::inspect(base::Clock::TimePoint now) {
  if (!open_until) return Breaker::Closed;
  if (*open_until > now) return Breaker::Open;
  open_until.reset();
  consecutive_failures = 0;
  return Breaker::Closed;
}

double elapsed_ms(base::Clock::Duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void UpstreamPool::State::wake_first() const {
  if (!line.empty()) line.front()->notify();
}

void UpstreamPool::State::push(PooledDispatcher connection, const std::shared_ptr<State>& self) {
  // A stream going away, or the connection dying, may let a waiter in.
  connection.dispatcher.watch_room([weak = std::weak_ptr<State>(self)] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mu);
      state->wake_first();
    }
  });
  connections.push_back(std::move(connection));
  wake_first();
}

UpstreamPool::UpstreamPool(UpstreamConfig config, std::shared_ptr<const RuntimeConfig> runtime, base::Clock& clock)
    : upstream_config_(std::move(config)),
      runtime_config_(std::move(runtime)),
      clock_(clock),
      state_(std::make_shared<State>()) {}

UpstreamPool::~UpstreamPool() {
  // Connections that outlive the pool (held by their streams) stop calling in.
  for (auto& connection : take_connections()) connection.dispatcher.watch_room({});
}

void UpstreamPool::record_success(double sample_ms) {
  std::lock_guard lock(health_mu_);
  health_.record_success(sample_ms);
}

void UpstreamPool::record_failure() {
  const auto now = clock_.now();
  std::lock_guard lock(health_mu_);
  health_.record_failure(now);
}

UpstreamHealth UpstreamPool::health() const {
  std::lock_guard lock(health_mu_);
  return health_;
}

std::optional<UpstreamHealth::Breaker> UpstreamPool::try_inspect(base::Clock::TimePoint now) {
  return try_with_health([now](UpstreamHealth& h) { return h.inspect(now); });
}

void UpstreamPool::Reservation::take_locked() {
  if (held_) return;
  held_ = true;
  state_->connecting += 1;
}

void UpstreamPool::Reservation::give_back_locked() {
  if (!held_) return;
  held_ = false;
  state_->connecting -= 1;
  // Room for another attempt, or (with the connection pushed) for a stream.
  state_->wake_first();
}

void UpstreamPool::Reservation::give_back() {
  if (!held_) return;
  std::lock_guard lock(state_->mu);
  give_back_locked();
}

std::optional<UpstreamPool::Reservation> UpstreamPool::reserve() {
  std::lock_guard lock(state_->mu);
  if (state_->connections.size() + state_->connecting >= runtime_config_->pool_max_size) return std::nullopt;
  Reservation place(state_);
  place.take_locked();
  return place;
}

void UpstreamPool::adopt(PooledDispatcher connection, Reservation place) {
  std::lock_guard lock(state_->mu);
  place.give_back_locked();
  state_->push(std::move(connection), state_);
}

std::vector<PooledDispatcher> UpstreamPool::take_connections() {
  std::vector<PooledDispatcher> taken;
  {
    std::lock_guard lock(state_->mu);
    for (auto& connection : state_->connections) taken.push_back(std::move(connection));
    state_->connections.clear();
    state_->wake_first();
  }
  // Their watchers would only wake an empty pool's line; they stay harmless.
  return taken;
}

void UpstreamPool::prune_expired() {
  const base::Clock::Duration idle_timeout = saturating_seconds(runtime_config_->pool_idle_timeout_secs);
  std::vector<PooledDispatcher> dropped;
  {
    std::lock_guard lock(state_->mu);
    dropped = prune(state_->connections, clock_.now(), idle_timeout);
    if (!dropped.empty()) state_->wake_first();
  }
  release_pruned(dropped);
}

std::function<void()> UpstreamPool::tick_hook(const std::shared_ptr<UpstreamPool>& pool) {
  return [weak = std::weak_ptr<UpstreamPool>(pool)] {
    if (auto p = weak.lock()) p->prune_expired();
  };
}

std::size_t UpstreamPool::connection_count() const {
  std::lock_guard lock(state_->mu);
  return state_->connections.size();
}

std::optional<std::size_t> UpstreamPool::try_connection_count() const {
  std::unique_lock lock(state_->mu, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return state_->connections.size();
}

asio::awaitable<base::Result<PooledLease, PoolError>> UpstreamPool::acquire(PoolUse use) {
  base::Clock& clock = clock_;
  const RuntimeConfig& config = *runtime_config_;
  const base::Clock::Duration idle_timeout = saturating_seconds(config.pool_idle_timeout_secs);
  // Each attempt has its own bound: a silent upstream costs two attempts,
  // not one, and the whole acquisition stays finite.
  base::Clock::TimePoint deadline = clock.now() + kAcquireDeadline;
  if (!connector_) co_return base::err(PoolError::no_connector(upstream_config_.id));
  PlaceInLine place(state_);
  Reservation reservation(state_);
  std::uint32_t attempt = 0;
  for (;;) {
    bool may_grow = false;
    base::Clock::TimePoint wake_at = deadline;
    std::vector<PooledDispatcher> dropped;  // released after the lock
    {
      std::lock_guard lock(state_->mu);
      const auto now = clock.now();
      dropped = prune(state_->connections, now, idle_timeout);
      // Newcomers queue behind those already waiting.
      if (place.first_locked()) {
        // A connection whose reader is held is taken only when the pool may
        // not grow: a new connection serves the stream sooner.
        // Connections still being made count toward the size: a burst of
        // acquirers opens no more than the pool may hold.
        const bool grows = state_->connections.size() + state_->connecting < config.pool_max_size;
        if (auto lease = hand_out(state_->connections, now, config.pool_max_streams_per_conn, use, !grows)) {
          place.leave_locked();
          co_return std::move(*lease);
        }
        may_grow = grows;
      }
      if (may_grow) {
        reservation.take_locked();
        place.leave_locked();
      } else {
        place.join_locked();
        // A pruned connection may have made room for whoever is first.
        if (!dropped.empty()) state_->wake_first();
        wake_at = std::min(deadline, next_expiry(state_->connections, idle_timeout));
      }
    }
    release_pruned(dropped);
    if (clock.now() >= deadline) co_return base::err(PoolError::acquire_timed_out(upstream_config_.id));

    if (!may_grow) {
      co_await place.wait(clock, wake_at);
      continue;
    }

    const auto start = clock.now();
    std::optional<ConnectResult> connected =
        co_await base::with_deadline(clock, deadline, connector_(upstream_config_.clone(), runtime_config_));
    if (connected && connected->ok()) {
      record_success(elapsed_ms(clock.now() - start));
      PooledDispatcher entry = std::move(**connected);
      PooledLease lease = lease_of(entry);
      adopt(std::move(entry), std::move(reservation));
      co_return lease;
    }
    reservation.give_back();
    record_failure();
    PoolError failure = connected ? PoolError::connect(std::move(*connected).error())
                                  : PoolError::acquire_timed_out(upstream_config_.id);
    attempt += 1;
    if (attempt >= kAcquireAttempts) co_return base::err(std::move(failure));
    const std::chrono::milliseconds wait = kAcquireRetryStep * attempt;
    base::err_line(acquire_retry_line(*this, attempt, wait, failure.display()));
    co_await clock.sleep_for(wait);
    deadline = clock.now() + kAcquireDeadline;
  }
}

asio::awaitable<base::Result<TunnelStream, PoolError>> UpstreamPool::open_stream(base::Bytes request,
                                                                                    std::string label) {
  if (!connector_) co_return base::err(PoolError::dedicated_no_connector(std::move(label), upstream_config_.id));
  base::Clock& clock = clock_;
  const auto start = clock.now();
  ConnectResult connected = co_await connector_(upstream_config_.clone(), runtime_config_);
  if (!connected.ok()) {
    record_failure();
    co_return base::err(PoolError::dedicated_connect(std::move(label), std::move(connected).error()));
  }
  record_success(elapsed_ms(clock.now() - start));
  PooledDispatcher connection = std::move(*connected);
  auto opened = co_await connection.dispatcher.open_stream(std::move(request));
  if (!opened.ok()) {
    record_failure();
    co_return base::err(PoolError::dedicated_open(std::move(label), std::move(opened).error()));
  }
  co_return TunnelStream{std::move(*opened), connection.caps, connection.dispatcher};
}

UpstreamTable build_upstream_table(const std::shared_ptr<const RuntimeConfig>& config, base::Clock& clock,
                                   const EstablishHandles& handles) {
  UpstreamTable table;
  for (const auto& upstream : config->upstreams) {
    auto pool = std::make_shared<UpstreamPool>(upstream.clone(), config, clock);
    EstablishSettings settings;
    // Every connection's heartbeat tick prunes the pool too.
    settings.heartbeat.on_tick = UpstreamPool::tick_hook(pool);
    pool->set_connector([&clock, handles, settings](UpstreamConfig up, std::shared_ptr<const RuntimeConfig> runtime) {
      return connect_upstream_counted_with(std::move(up), std::move(runtime), clock, handles, settings);
    });
    table.emplace(upstream.id, std::move(pool));
  }
  return table;
}

}  // namespace velt::client
