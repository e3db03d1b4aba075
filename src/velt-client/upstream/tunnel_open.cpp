/*
 * Opens a tunnel stream for a request, either on a pooled connection or on one made for that
 * stream, and falls back to a second upstream when the first choice fails. The breaker of the
 * chosen upstream decides the order: when it is open and a usable fallback exists, the fallback
 * goes first and the chosen upstream is tried after it. Otherwise the chosen upstream goes first.
 * The result names the upstream that really carries the stream, and a failure is a text holding
 * the error of every tunnel tried.
 */
#include "velt/client/upstream/tunnel_open.hpp"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "velt/client/routing/route_log.hpp"

namespace velt::client {
namespace {

using StreamResult = base::Result<TunnelStream, std::string>;
using OpenedResult = base::Result<OpenedTunnel, std::string>;

// The texts of one way of opening (pooled or dedicated) around the fallback.
// Placeholders: label first, then as named.
struct FallbackTexts {
  const char* degraded;              // upstream, fallback
  const char* fallback_failed;       // current, e1, upstream (probing line)
  const char* fallback_and_probe;    // current, e1, upstream, e2
  const char* upstream_failed;       // upstream, e1, fallback (trying line)
  const char* upstream_and_fallback; // upstream, e1, fallback, e2
  const char* failed;                // current, e1
};

constexpr FallbackTexts kPooledTexts{
    "warn: {}: tunnel({}) degraded; opening on fallback tunnel({})",
    "warn: {}: fallback tunnel({}) failed ({}); probing original tunnel({}) once",
    "{}: fallback tunnel({}) failed: {}; original tunnel({}) failed: {}",
    "warn: {}: tunnel({}) failed ({}); trying fallback tunnel({})",
    "{}: tunnel({}) failed: {}; fallback tunnel({}) failed: {}",
    "{}: tunnel({}) failed: {}",
};

constexpr FallbackTexts kDedicatedTexts{
    "warn: {}: tunnel({}) degraded; opening dedicated stream on fallback tunnel({})",
    "warn: {}: dedicated fallback tunnel({}) failed ({}); probing original tunnel({}) once",
    "{}: dedicated fallback tunnel({}) failed: {}; original tunnel({}) failed: {}",
    "warn: {}: dedicated tunnel({}) failed ({}); trying fallback tunnel({})",
    "{}: dedicated tunnel({}) failed: {}; fallback tunnel({}) failed: {}",
    "{}: dedicated tunnel({}) failed: {}",
};

// The format is picked at run time, so the compiler does not check it: a text with more
// placeholders than arguments throws fmt::format_error when it is used. Both text sets must
// therefore keep the placeholder order given in FallbackTexts.
template <typename... Args>
std::string text(const char* format, const Args&... args) {
  return fmt::format(fmt::runtime(format), args...);
}

// Returns a shared handle, which keeps the pool alive across suspensions; null when the table has
// no such id.
std::shared_ptr<UpstreamPool> pool_of(const UpstreamTable& table, const std::string& id) {
  auto it = table.find(id);
  return it == table.end() ? nullptr : it->second;
}

// Whether the pool's breaker is open now; an expired breaker is closed on the
// way. A busy health record is not waited for: the check is skipped.
bool breaker_open(UpstreamPool& pool) {
  // A skipped check yields nullopt, which compares unequal to Open, so the upstream is then
  // treated as usable.
  return pool.try_inspect(pool.clock().now()) == UpstreamHealth::Breaker::Open;
}

// The dedicated way makes one connection and one attempt, and the pool records the outcome in its
// health. The pooled way has its own retries. The request is passed on without a move because
// open_with_fallback may need it again for the other tunnel.
asio::awaitable<StreamResult> open_on(bool dedicated, std::shared_ptr<UpstreamPool> pool, const base::Bytes& request,
                                      const std::string& label) {
  if (dedicated) {
    auto opened = co_await pool->open_stream(request, label);
    if (!opened.ok()) co_return base::err(opened.error().display());
    co_return std::move(*opened);
  }
  co_return co_await open_stream_with_retry(std::move(pool), request, label);
}

// The breaker, fallback and probe rules shared by both ways of opening.
asio::awaitable<OpenedResult> open_with_fallback(bool dedicated, const base::Bytes& request, const std::string& label,
                                                 const std::string& upstream, const UpstreamTable& table,
                                                 const RuntimeConfig& config) {
  const FallbackTexts& texts = dedicated ? kDedicatedTexts : kPooledTexts;
  // The fallback when it is configured, differs from `upstream` and has a pool.
  std::optional<std::string> fallback;
  if (config.fallback_upstream && *config.fallback_upstream != upstream &&
      pool_of(table, *config.fallback_upstream)) {
    fallback = *config.fallback_upstream;
  }

  std::string current = upstream;
  // An open breaker without a usable fallback changes nothing: the upstream is still tried.
  if (auto chosen = pool_of(table, upstream); chosen && breaker_open(*chosen) && fallback) {
    route_log(text(texts.degraded, label, upstream, *fallback));
    current = *fallback;
  }

  std::shared_ptr<UpstreamPool> pool = pool_of(table, current);
  // Reached when the chosen upstream has no pool. This ends the open at once, and the fallback is
  // not tried.
  if (!pool) co_return base::err(fmt::format("{}: no pool for upstream `{}`", label, current));

  StreamResult first = co_await open_on(dedicated, pool, request, label);
  if (first.ok()) co_return OpenedTunnel{current, std::move(*first)};
  const std::string e1 = std::move(first).error();

  // True only when the breaker diverted the open, which required a pool for `upstream`, so the
  // lookup below finds one. The probe is one call of open_on; on the pooled way that call may
  // still make several attempts.
  if (current != upstream) {
    route_log(text(texts.fallback_failed, label, current, e1, upstream));
    StreamResult probe = co_await open_on(dedicated, pool_of(table, upstream), request, label);
    if (probe.ok()) co_return OpenedTunnel{upstream, std::move(*probe)};
    co_return base::err(text(texts.fallback_and_probe, label, current, e1, upstream, probe.error()));
  }
  // With `eu` chosen and `us` as fallback, a failure on `eu` is logged, `us` is tried, and if that
  // fails too the returned text carries both errors.
  if (fallback) {
    route_log(text(texts.upstream_failed, label, upstream, e1, *fallback));
    StreamResult second = co_await open_on(dedicated, pool_of(table, *fallback), request, label);
    if (second.ok()) co_return OpenedTunnel{*fallback, std::move(*second)};
    co_return base::err(text(texts.upstream_and_fallback, label, upstream, e1, *fallback, second.error()));
  }
  co_return base::err(text(texts.failed, label, current, e1));
}

}  // namespace

// Takes a fresh lease on every attempt, since acquire() drops dead connections and moves the one
// it hands out to the back, so a retry tends to land elsewhere.
asio::awaitable<StreamResult> open_stream_with_retry(std::shared_ptr<UpstreamPool> pool, base::Bytes request,
                                                     std::string label) {
  for (int attempt = 1;; ++attempt) {
    base::Result<PooledLease, PoolError> lease = co_await pool->acquire();
    // Not retried here: acquire() has already made its own attempts and recorded their failures.
    if (!lease.ok()) co_return base::err(fmt::format("{}: acquire upstream: {}", label, lease.error().display()));

    auto opened = co_await lease->dispatcher.open_stream(request);
    if (opened.ok()) co_return TunnelStream{std::move(*opened), lease->caps, std::nullopt};

    const veil::MuxError& error = opened.error();
    // A closed connection counts against the upstream's health. A full one says nothing about
    // health, so it is retried without being recorded. Any other error would end the loop at once.
    switch (error.kind()) {
      case veil::MuxError::Kind::Closed: pool->record_failure(); break;
      case veil::MuxError::Kind::TooManyStreams: break;
      default: co_return base::err(fmt::format("{}: {}", label, error.display()));
    }
    if (attempt == kOpenStreamAttempts) {
      co_return base::err(fmt::format("{}: {} after {} attempts", label, error.display(), kOpenStreamAttempts));
    }
    // The pause grows linearly, one step after the first failure and two after the second; the
    // last attempt returns above without sleeping.
    co_await pool->clock().sleep_for(kOpenStreamRetryStep * attempt);
  }
}

// The request, label and upstream live in this frame while the inner coroutine refers to them. The
// table is read again after suspensions, so the caller must keep it alive until the open
// completes.
asio::awaitable<OpenedResult> open_tunnel_stream(base::Bytes request, std::string label, std::string upstream,
                                                 const UpstreamTable& table, const RuntimeConfig& config) {
  co_return co_await open_with_fallback(false, request, label, upstream, table, config);
}

asio::awaitable<OpenedResult> open_dedicated_tunnel_stream(base::Bytes request, std::string label,
                                                           std::string upstream, const UpstreamTable& table,
                                                           const RuntimeConfig& config) {
  co_return co_await open_with_fallback(true, request, label, upstream, table, config);
}

asio::awaitable<base::Received<veil::MuxEvent>> recv_first_frame_timed(veil::MuxStream& stream, bool long_wait) {
  // Both limits are converted to the clock's duration first, so the two constants may use
  // different units.
  const base::Clock::Duration wait =
      long_wait ? base::Clock::Duration(kFirstFrameLongWait) : base::Clock::Duration(kFirstFrameWait);
  co_return co_await stream.recv_for(wait);
}

}  // namespace velt::client
