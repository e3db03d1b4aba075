#include "velt/client/upstream/upstream_pool.hpp"

#include "velt/base/output.hpp"

namespace velt::client {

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

UpstreamTable build_upstream_table(const std::shared_ptr<const RuntimeConfig>& config) {
  UpstreamTable table;
  for (const auto& upstream : config->upstreams) {
    table.emplace(upstream.id, std::make_shared<UpstreamPool>(upstream.clone(), config));
  }
  return table;
}

}  // namespace velt::client
