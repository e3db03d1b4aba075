#include "velt/client/upstream/upstream_pool.hpp"

#include <algorithm>
#include <variant>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "velt/base/output.hpp"
#include "velt/client/upstream/canonical_session.hpp"
#include "velt/client/upstream/establish.hpp"

namespace velt::client {
namespace {

using ConnectResult = base::Result<PooledDispatcher, std::string>;

// The texts of acquisitions and dedicated opens.
std::string acquire_retry_line(const UpstreamPool& pool, std::uint32_t attempt, std::chrono::milliseconds wait,
                               const std::string& error) {
  return fmt::format("upstream `{}`: acquire failed (attempt {}/{}), retrying in {}ms: {}", pool.upstream_config.id,
                     attempt, kAcquireAttempts, wait.count(), error);
}
std::string acquire_timeout_text(const UpstreamPool& pool) {
  return fmt::format("upstream `{}`: pool acquisition timed out after {} s", pool.upstream_config.id,
                     kAcquireDeadline.count());
}
std::string no_connector_text(const UpstreamPool& pool) {
  return fmt::format("upstream `{}`: no connector configured", pool.upstream_config.id);
}

PooledLease lease_of(const PooledDispatcher& entry) {
  return PooledLease{entry.dispatcher, entry.caps, entry.canonical};
}

// Time since `then`, none when `then` lies ahead.
base::Clock::Duration since(base::Clock::TimePoint now, base::Clock::TimePoint then) {
  return now > then ? now - then : base::Clock::Duration::zero();
}

// Moves out (keeping the order of the rest) every entry that is dead, was
// not handed out within `idle_timeout`, or has outlived its lifetime.
std::vector<PooledDispatcher> prune(std::deque<PooledDispatcher>& idle, base::Clock::TimePoint now,
                                    base::Clock::Duration idle_timeout) {
  std::vector<PooledDispatcher> removed;
  std::deque<PooledDispatcher> kept;
  for (auto& entry : idle) {
    const bool stays = entry.dispatcher.alive() && since(now, entry.last_used) <= idle_timeout &&
                       (!entry.max_lifetime || since(now, entry.created_at) <= *entry.max_lifetime);
    (stays ? kept.push_back(std::move(entry)) : removed.push_back(std::move(entry)));
  }
  idle = std::move(kept);
  return removed;
}

// The first live entry with room for a stream, moved to the back.
std::optional<PooledLease> hand_out(std::deque<PooledDispatcher>& idle, base::Clock::TimePoint now,
                                    std::size_t max_streams, PoolUse use) {
  // A connection's own limit may be lower: what the server agreed to carry.
  auto it = std::find_if(idle.begin(), idle.end(), [&](const PooledDispatcher& e) {
    if (use == PoolUse::NativeUdp && e.canonical && e.canonical->native_udp_retired.load()) return false;
    return e.dispatcher.alive() && e.dispatcher.open_streams() < std::min(max_streams, e.dispatcher.max_streams());
  });
  if (it == idle.end()) return std::nullopt;
  PooledDispatcher entry = std::move(*it);
  idle.erase(it);
  entry.last_used = now;
  PooledLease lease = lease_of(entry);
  idle.push_back(std::move(entry));
  return lease;
}

// The connector's result, or nothing when `deadline` passed first (the
// attempt is then cancelled).
asio::awaitable<std::optional<ConnectResult>> connect_before(UpstreamPool& pool, base::Clock::TimePoint deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::awaitable<ConnectResult> connect = pool.connector(pool.upstream_config.clone(), pool.runtime_config);
  asio::awaitable<void> expiry = pool.clock->sleep_until(deadline);
  std::variant<ConnectResult, std::monostate> raced = co_await (std::move(connect) || std::move(expiry));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

}  // namespace

void UpstreamHealth::record_success(double sample_ms) {
  consecutive_failures = 0;
  open_until.reset();
  rtt_ewma_ms = rtt_ewma_ms == 0.0 ? sample_ms : 0.9 * rtt_ewma_ms + 0.1 * sample_ms;
}

void UpstreamHealth::record_failure(HealthClock::time_point now) {
  consecutive_failures += 1;  // unsigned: wraps
  if (consecutive_failures >= kTripAfter) {
    open_until = now + kOpenFor;
    base::err_fmt("upstream health: circuit breaker tripped after {} consecutive failures; retrying in {} s",
                  consecutive_failures, kOpenFor.count());
  }
}

UpstreamHealth::Breaker UpstreamHealth::inspect(HealthClock::time_point now) {
  if (!open_until) return Breaker::Closed;
  if (*open_until > now) return Breaker::Open;
  open_until.reset();
  consecutive_failures = 0;
  return Breaker::Closed;
}

double elapsed_ms(HealthClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void UpstreamPool::record_success(double sample_ms) {
  std::lock_guard lock(health_mutex);
  health.record_success(sample_ms);
}

void UpstreamPool::record_failure() {
  const auto now = clock->now();
  std::lock_guard lock(health_mutex);
  health.record_failure(now);
}

std::size_t UpstreamPool::idle_len() {
  std::lock_guard lock(idle_mutex);
  return idle.size();
}

asio::awaitable<base::Result<PooledLease, std::string>> acquire_pooled(UpstreamPool& pool, PoolUse use) {
  base::Clock& clock = *pool.clock;
  const RuntimeConfig& config = *pool.runtime_config;
  const base::Clock::Duration idle_timeout = saturating_seconds(config.pool_idle_timeout_secs);
  // Each attempt has its own bound: a silent upstream costs two attempts,
  // not one, and the whole acquisition stays finite.
  base::Clock::TimePoint deadline = clock.now() + kAcquireDeadline;
  if (!pool.connector) co_return base::err(no_connector_text(pool));
  std::uint32_t attempt = 0;
  for (;;) {
    std::size_t queued = 0;
    std::vector<PooledDispatcher> dropped;  // released after the lock
    {
      std::lock_guard lock(pool.idle_mutex);
      const auto now = clock.now();
      dropped = prune(pool.idle, now, idle_timeout);
      if (auto lease = hand_out(pool.idle, now, config.pool_max_streams_per_conn, use)) co_return std::move(*lease);
      queued = pool.idle.size();
    }
    dropped.clear();
    if (clock.now() >= deadline) co_return base::err(acquire_timeout_text(pool));

    if (queued >= config.pool_max_size) {
      co_await clock.sleep_until(std::min(clock.now() + kPoolFullPoll, deadline));
      continue;
    }

    const auto start = clock.now();
    std::optional<ConnectResult> connected = co_await connect_before(pool, deadline);
    if (!connected) connected.emplace(base::err(acquire_timeout_text(pool)));
    if (connected->ok()) {
      pool.record_success(elapsed_ms(clock.now() - start));
      PooledDispatcher entry = std::move(**connected);
      PooledLease lease = lease_of(entry);
      {
        std::lock_guard lock(pool.idle_mutex);
        pool.idle.push_back(std::move(entry));
      }
      co_return lease;
    }
    pool.record_failure();
    attempt += 1;
    if (attempt >= kAcquireAttempts) co_return base::err(std::move(*connected).error());
    const std::chrono::milliseconds wait = kAcquireRetryStep * attempt;
    base::err_line(acquire_retry_line(pool, attempt, wait, connected->error()));
    co_await clock.sleep_for(wait);
    deadline = clock.now() + kAcquireDeadline;
  }
}

asio::awaitable<base::Result<TunnelStream, std::string>> open_dedicated_stream(base::Bytes request, std::string label,
                                                                                UpstreamPool& pool) {
  if (!pool.connector) co_return base::err(fmt::format("{}: acquire dedicated upstream: {}", label, no_connector_text(pool)));
  base::Clock& clock = *pool.clock;
  const auto start = clock.now();
  ConnectResult connected = co_await pool.connector(pool.upstream_config.clone(), pool.runtime_config);
  if (!connected.ok()) {
    pool.record_failure();
    co_return base::err(fmt::format("{}: acquire dedicated upstream: {}", label, connected.error()));
  }
  pool.record_success(elapsed_ms(clock.now() - start));
  PooledDispatcher connection = std::move(*connected);
  auto opened = co_await connection.dispatcher.open_stream(std::move(request));
  if (!opened.ok()) {
    pool.record_failure();
    co_return base::err(fmt::format("{}: dedicated stream open failed: {}", label, opened.error().display()));
  }
  co_return TunnelStream{std::move(*opened), connection.caps, connection.dispatcher};
}

UpstreamTable build_upstream_table(const std::shared_ptr<const RuntimeConfig>& config) {
  UpstreamTable table;
  for (const auto& upstream : config->upstreams) {
    auto pool = std::make_shared<UpstreamPool>(upstream.clone(), config);
    pool->connector = connect_upstream_counted;
    table.emplace(upstream.id, std::move(pool));
  }
  return table;
}

}  // namespace velt::client
