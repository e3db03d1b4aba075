#pragma once
// The status document: whether the client is active, its configured mode,
// the routing default, each upstream's state, the transport counters, the
// game-UDP warning and the day's best and worst hour, built fresh for every
// request. Upstream locks are only tried, never waited for.

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "velt/base/clock.hpp"

#include "velt/client/config/runtime_config.hpp"
#include "velt/client/upstream/upstream_pool.hpp"
#include "velt/control/protocol.hpp"
#include "velt/obs/observations.hpp"
#include "velt/routing/rule_set.hpp"

namespace velt::client {

struct ControlHandles;

control::StatusDocument build_status_document(const ControlHandles& handles);

// "circuit breaker open", "rtt 43 ms" or nothing, for one pool; an expired
// breaker is cleared on the way (as the route decision does). Nothing when
// the health record is busy.
std::optional<std::string> upstream_last_error(UpstreamPool& pool);
// The pooled connections, or 0 when the queue is busy.
std::uint32_t warm_connections(UpstreamPool& pool);
// The first 8 bytes of SHA-256 over the uuid text as configured, as 16
// lowercase hex digits.
std::string upstream_identity_digest(std::string_view uuid);
// The default upstream's RTT average right now, for the degradation
// sampler: nothing when the upstream is unknown or its health is busy.
std::optional<double> default_upstream_rtt(const UpstreamTable& table, const std::string& default_upstream);

// The degradation sampler of the program: every minute, the default
// upstream's RTT and the growth of `observations`' counters into its
// degradation record.
asio::awaitable<void> run_degradation_sampler(std::shared_ptr<const UpstreamTable> upstreams,
                                              std::string default_upstream, base::Clock& clock,
                                              obs::Observations& observations);

}  // namespace velt::client
