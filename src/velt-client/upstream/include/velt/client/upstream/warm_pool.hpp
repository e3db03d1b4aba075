#pragma once
// The start-up warm-up: fills every upstream's pool with `pool_min_size`
// established connections, upstream after upstream, each under its own
// deadline, then prints one summary line.

#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "velt/base/result.hpp"
#include "velt/client/config/runtime_config.hpp"
#include "velt/client/upstream/upstream_pool.hpp"
#include "velt/client/upstream/upstream_types.hpp"

namespace velt::client {

// How long the warm-up of one upstream may take before its remaining
// attempts are cancelled.
inline constexpr auto kWarmupDeadline = std::chrono::seconds(8);

// One warm-up connection attempt through `connector` (the pool's).
asio::awaitable<base::Result<PooledDispatcher, UpstreamError>> run_pool_warmup(
    UpstreamConnector connector, UpstreamConfig upstream, std::shared_ptr<const RuntimeConfig> config);

asio::awaitable<void> warm_upstream_pools(std::shared_ptr<const UpstreamTable> table);

}  // namespace velt::client
