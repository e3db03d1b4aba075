/*
 * Builds the status document from the live objects behind ControlHandles. Each configured
 * upstream's pool is looked up by id and asked for its connection count and health through try
 * calls, so a busy pool shows as 0 or as no text. The active upstream is named by a digest, so the
 * uuid itself does not enter the document. The default upstream's RTT also feeds the degradation
 * sampler, whose record the document summarises.
 */
#include "velt/client/control/status_document.hpp"

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "velt/base/bytes.hpp"
#include "velt/client/control/control_server.hpp"
#include "velt/crypto/hash.hpp"
#include "velt/obs/observations.hpp"

namespace velt::client {
namespace {

constexpr std::size_t kIdentityDigestBytes = 8;

std::shared_ptr<UpstreamPool> find_pool(const UpstreamTable& table, std::string_view id) {
  const auto it = table.find(id);
  return it == table.end() ? nullptr : it->second;
}

std::optional<std::string> active_upstream_id(const RuntimeConfig& config) {
  for (const auto& u : config.upstreams) {
    if (u.id == config.default_upstream) return upstream_identity_digest(u.uuid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> upstream_last_error(UpstreamPool& pool) {
  const auto now = pool.clock().now();
  auto text = pool.try_with_health([now](UpstreamHealth& health) -> std::optional<std::string> {
    // This test must precede the RTT: an open breaker hides the average, while one that has just
    // expired is cleared here and falls through to it.
    if (health.inspect(now) == UpstreamHealth::Breaker::Open) return "circuit breaker open";
    if (health.rtt_ewma_ms != 0.0) {
      // nearbyint follows the default rounding mode: halves go to the even neighbour.
      return fmt::format("rtt {} ms", static_cast<std::int64_t>(std::nearbyint(health.rtt_ewma_ms)));
    }
    return std::nullopt;
  });
  // The outer optional is empty when the health was busy, the inner one when there is nothing to
  // report; both become nullopt.
  return text ? std::move(*text) : std::nullopt;
}

std::uint32_t warm_connections(UpstreamPool& pool) {
  // Clamped before narrowing, since a count of 4294967296 would otherwise wrap to 0.
  return static_cast<std::uint32_t>(std::min<std::size_t>(pool.try_connection_count().value_or(0), UINT32_MAX));
}

std::string upstream_identity_digest(std::string_view uuid) {
  const auto digest = crypto::sha256(base::as_bytes(uuid));
  return base::to_hex(base::ByteSpan(digest.data(), kIdentityDigestBytes));
}

std::optional<double> default_upstream_rtt(const UpstreamTable& table, const std::string& default_upstream) {
  const auto pool = find_pool(table, default_upstream);
  if (!pool) return std::nullopt;
  // An average of 0.0 is passed on as a value here, whereas upstream_last_error shows nothing for
  // it.
  return pool->try_with_health([](UpstreamHealth& health) { return health.rtt_ewma_ms; });
}

asio::awaitable<void> run_degradation_sampler(std::shared_ptr<const UpstreamTable> upstreams,
                                              std::string default_upstream, base::Clock& clock,
                                              obs::Observations& observations) {
  // The closure owns the table pointer and the id across suspensions; clock and observations are
  // references and must outlive the coroutine.
  auto probe = [upstreams, id = std::move(default_upstream)] { return default_upstream_rtt(*upstreams, id); };
  co_await obs::run_degradation_sampler(clock, std::move(probe), observations.degradation, observations.counters);
}

control::StatusDocument build_status_document(const ControlHandles& h) {
  control::StatusDocument doc;
  doc.active = h.active->load();
  doc.mode = h.config->tun && h.config->tun->enabled ? "tun" : "proxy";
  doc.default_action = h.rules->default_action.display();
  for (const auto& u : h.config->upstreams) {
    control::UpstreamStatus s;
    s.id = u.id;
    s.server = u.server;
    // An upstream without a pool is still listed, with these two fields left at their defaults.
    if (const auto pool = find_pool(*h.upstreams, u.id)) {
      s.warm_connections = warm_connections(*pool);
      s.last_error = upstream_last_error(*pool);
    }
    s.tls_mode = u.mode == "reality" ? "reality" : "standard";
    doc.upstreams.push_back(std::move(s));
  }
  doc.active_upstream_id = active_upstream_id(*h.config);
  obs::Observations& seen = *h.observations;
  doc.transport_counters = seen.counters.snapshot();
  if (seen.game_udp_refusals.load() != 0) doc.turboplay_warning = std::string(control::kTurboplayWarning);
  auto summary = obs::degradation_summary(seen.degradation);
  doc.peak_degradation = std::move(summary.report);
  doc.degradation_samples = summary.samples;
  return doc;
}

}  // namespace velt::client
