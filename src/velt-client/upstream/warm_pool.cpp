#include "velt/client/upstream/warm_pool.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/base/bounded_queue.hpp"
#include "velt/base/output.hpp"
#include "velt/base/strand.hpp"

namespace velt::client {
namespace {

using WarmupResult = base::Result<PooledDispatcher, UpstreamError>;
// What one attempt sends to the collector: a connection or an error, and
// the pool place the attempt held (dropped with the outcome unless the
// connection is adopted on it).
struct WarmupOutcome {
  std::optional<PooledDispatcher> connection;
  UpstreamError error;
  std::optional<UpstreamPool::Reservation> place;
};
using WarmupQueue = base::BoundedQueue<WarmupOutcome>;

// The warm-up's lines.
void warmup_skipped_line(const UpstreamPool& pool, const UpstreamError& error) {
  base::err_fmt("upstream `{}`: pool warmup skipped (will retry on demand): {}", pool.upstream_config().id,
                error.display());
}
void warmup_timed_out_line(const UpstreamPool& pool) {
  base::err_fmt("upstream `{}`: pool warm-up timed out after {} s; will retry on demand", pool.upstream_config().id,
                kWarmupDeadline.count());
}
void warm_pool_summary_line(std::size_t connections, std::size_t upstreams) {
  base::out_fmt("velt-client warm pool: {} pre-handshaked ShadeVeil connection(s) across {} upstream(s)", connections,
                upstreams);
}

// One attempt whose result goes to the collector; a task that ends
// abnormally sends nothing.
asio::awaitable<void> warmup_task(UpstreamConnector connector, UpstreamConfig upstream,
                                  std::shared_ptr<const RuntimeConfig> config, UpstreamPool::Reservation place,
                                  WarmupQueue::Sender results) {
  WarmupResult result = co_await run_pool_warmup(std::move(connector), std::move(upstream), std::move(config));
  WarmupOutcome outcome;
  outcome.place.emplace(std::move(place));
  if (result.ok()) {
    outcome.connection = std::move(*result);
  } else {
    outcome.error = std::move(result).error();
  }
  (void)results.try_send(std::move(outcome));
}

// Starts `pool_min_size` attempts at once and pools what they give until
// they are all in or the deadline passes, which cancels the rest. Each
// attempt holds a place in the pool from its start, so that acquirers that
// come meanwhile (the proxy port is open by then) count it toward the
// pool's size; attempts beyond the places left are not made.
asio::awaitable<void> warm_pool(UpstreamPool& pool) {
  base::Clock& clock = pool.clock();
  const base::Clock::TimePoint deadline = clock.now() + kWarmupDeadline;
  std::vector<UpstreamPool::Reservation> places;
  for (std::uint64_t i = 0; i < pool.runtime_config()->pool_min_size; ++i) {
    std::optional<UpstreamPool::Reservation> place = pool.reserve();
    if (!place) break;
    places.push_back(std::move(*place));
  }
  if (places.empty()) co_return;

  // The attempts run on one strand, so that cancelling them (posted to it)
  // never races their own steps.
  auto strand = base::make_strand_on(co_await asio::this_coro::executor);
  auto [sender, results] = WarmupQueue::create(places.size());
  auto cancels = std::make_shared<std::vector<asio::cancellation_signal>>(places.size());
  for (std::size_t i = 0; i < places.size(); ++i) {
    asio::co_spawn(strand,
                   warmup_task(pool.connector(), pool.upstream_config().clone(), pool.runtime_config(),
                               std::move(places[i]), sender),
                   asio::bind_cancellation_slot((*cancels)[i].slot(), [cancels](std::exception_ptr) {}));
  }
  sender.reset();  // the queue ends once every attempt has finished

  for (;;) {
    base::Received<WarmupOutcome> got = co_await results.async_receive_until(clock, deadline, asio::use_awaitable);
    if (got.status == base::ReceiveStatus::Ended) break;
    if (got.status == base::ReceiveStatus::TimedOut) {
      warmup_timed_out_line(pool);
      asio::post(strand, [cancels] {
        for (auto& cancel : *cancels) cancel.emit(asio::cancellation_type::terminal);
      });
      break;
    }
    WarmupOutcome& outcome = *got.item;
    if (!outcome.connection) {
      warmup_skipped_line(pool, outcome.error);
      continue;
    }
    pool.adopt(std::move(*outcome.connection), std::move(*outcome.place));
  }
}

}  // namespace

asio::awaitable<WarmupResult> run_pool_warmup(UpstreamConnector connector, UpstreamConfig upstream,
                                              std::shared_ptr<const RuntimeConfig> config) {
  co_return co_await connector(std::move(upstream), std::move(config));
}

asio::awaitable<void> warm_upstream_pools(std::shared_ptr<const UpstreamTable> table) {
  for (const auto& [id, pool] : *table) {
    if (pool->connector()) co_await warm_pool(*pool);
  }
  std::size_t total = 0;
  for (const auto& [id, pool] : *table) total += pool->connection_count();
  warm_pool_summary_line(total, table->size());
}

}  // namespace velt::client
