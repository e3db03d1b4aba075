/*
 * Opens one tunnel stream for a connection, falling back to a second configured upstream when the
 * first is degraded or fails. Both entry points go through open_with_fallback and differ only in a
 * flag, which picks the log lines and, in open_on, either the pool's own dedicated opening or the
 * retrying open over pooled connections. Two upstreams at most are tried, one after the other, and
 * the result names the one that carried the stream. When both fail, their errors travel together
 * in the order they were tried. The wait for a stream's first item stands apart and is run on a
 * stream already opened.
 */
#include "velt/client/relay/tunnel_open.hpp"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "velt/client/routing/route_log.hpp"

namespace velt::client {
namespace {

using StreamResult = base::Result<TunnelStream, TunnelOpenError>;
using OpenedResult = base::Result<OpenedTunnel, TunnelOpenError>;

// The warning lines of one way of opening (pooled or dedicated) around the
// fallback. Placeholders: label first, then as named.
struct FallbackLines {
  const char* degraded;         // upstream, fallback
  const char* fallback_failed;  // current, e1, upstream (probing line)
  const char* upstream_failed;  // upstream, e1, fallback (trying line)
};

constexpr FallbackLines kPooledLines{
    "warn: {}: tunnel({}) degraded; opening on fallback tunnel({})",
    "warn: {}: fallback tunnel({}) failed ({}); probing original tunnel({}) once",
    "warn: {}: tunnel({}) failed ({}); trying fallback tunnel({})",
};

constexpr FallbackLines kDedicatedLines{
    "warn: {}: tunnel({}) degraded; opening dedicated stream on fallback tunnel({})",
    "warn: {}: dedicated fallback tunnel({}) failed ({}); probing original tunnel({}) once",
    "warn: {}: dedicated tunnel({}) failed ({}); trying fallback tunnel({})",
};

// The format is picked at run time, so fmt can't check it while compiling: a line with more
// placeholders than arguments throws when it is logged. Keep each string in step with the argument
// order noted in FallbackLines.
template <typename... Args>
std::string text(const char* format, const Args&... args) {
  return fmt::format(fmt::runtime(format), args...);
}

// Gives null for an unknown id, so callers test the pointer and never touch the table's iterator.
std::shared_ptr<UpstreamPool> pool_of(const UpstreamTable& table, const std::string& id) {
  auto it = table.find(id);
  return it == table.end() ? nullptr : it->second;
}

// Whether the pool's breaker is open now; an expired breaker is closed on the
// way. A busy health record is not waited for: the check is skipped.
bool breaker_open(UpstreamPool& pool) {
  return pool.try_inspect(pool.clock().now()) == UpstreamHealth::Breaker::Open;
}

// Makes one try on one upstream. The request and label are references into the caller's coroutine
// frame, which stays alive while this is awaited.
asio::awaitable<StreamResult> open_on(bool dedicated, std::shared_ptr<UpstreamPool> pool, const base::Bytes& request,
                                      const std::string& label) {
  if (dedicated) {
    // No retry here: a single refusal ends the dedicated try, and its error carries no label.
    auto opened = co_await pool->open_stream(request, label);
    if (!opened.ok()) co_return base::err(TunnelOpenError::dedicated(std::move(opened).error()));
    co_return std::move(*opened);
  }
  co_return co_await open_stream_with_retry(std::move(pool), request, label);
}

// The breaker, fallback and probe rules shared by both ways of opening.
asio::awaitable<OpenedResult> open_with_fallback(bool dedicated, const base::Bytes& request, const std::string& label,
                                                 const std::string& upstream, const UpstreamTable& table,
                                                 const RuntimeConfig& config) {
  const FallbackLines& lines = dedicated ? kDedicatedLines : kPooledLines;
  // The fallback when it is configured, differs from `upstream` and has a pool.
  std::optional<std::string> fallback;
  if (config.fallback_upstream && *config.fallback_upstream != upstream &&
      pool_of(table, *config.fallback_upstream)) {
    fallback = *config.fallback_upstream;
  }

  std::string current = upstream;
  // The breaker is inspected before `fallback` is tested, so an expired one is closed even when
  // there is nowhere else to go. An open breaker without a fallback doesn't stop the attempt. An
  // upstream without a pool keeps `current` as it is and ends in NoPool below, even if a fallback
  // is configured.
  if (auto chosen = pool_of(table, upstream); chosen && breaker_open(*chosen) && fallback) {
    route_log(text(lines.degraded, label, upstream, *fallback));
    current = *fallback;
  }

  std::shared_ptr<UpstreamPool> pool = pool_of(table, current);
  if (!pool) co_return base::err(TunnelOpenError::no_pool(label, current));

  StreamResult first = co_await open_on(dedicated, pool, request, label);
  if (first.ok()) co_return OpenedTunnel{current, std::move(*first)};
  TunnelOpenError e1 = std::move(first).error();

  // True only when the breaker sent the stream to the fallback. With upstream a degraded and
  // fallback b: b fails, a is tried despite its open breaker, and success returns a's name;
  // otherwise the failures are listed as b, a.
  if (current != upstream) {
    route_log(text(lines.fallback_failed, label, current, e1.display(), upstream));
    StreamResult probe = co_await open_on(dedicated, pool_of(table, upstream), request, label);
    if (probe.ok()) co_return OpenedTunnel{upstream, std::move(*probe)};
    co_return base::err(TunnelOpenError::fallback_and_original_failed(dedicated, label, current, std::move(e1),
                                                                      upstream, std::move(probe).error()));
  }
  // Here `current` is still `upstream`. If a fails, b gets one try, and a double failure lists a,
  // b. The pool of b was found above, so its entry must stay in the table until this point.
  if (fallback) {
    route_log(text(lines.upstream_failed, label, upstream, e1.display(), *fallback));
    StreamResult second = co_await open_on(dedicated, pool_of(table, *fallback), request, label);
    if (second.ok()) co_return OpenedTunnel{*fallback, std::move(*second)};
    co_return base::err(TunnelOpenError::upstream_and_fallback_failed(dedicated, label, upstream, std::move(e1),
                                                                      *fallback, std::move(second).error()));
  }
  co_return base::err(TunnelOpenError::upstream_failed(dedicated, label, current, std::move(e1)));
}

}  // namespace

// Takes a fresh lease on every attempt, so a retry isn't tied to the connection that just refused.
// Failing to get a lease ends the loop at once; only refusals by the multiplexer are retried.
asio::awaitable<StreamResult> open_stream_with_retry(std::shared_ptr<UpstreamPool> pool, base::Bytes request,
                                                     std::string label) {
  for (int attempt = 1;; ++attempt) {
    base::Result<PooledLease, PoolError> lease = co_await pool->acquire();
    if (!lease.ok()) co_return base::err(TunnelOpenError::acquire(label, std::move(lease).error()));

    auto opened = co_await lease->dispatcher.open_stream(request);
    if (opened.ok()) co_return TunnelStream{std::move(*opened), lease->caps, std::nullopt};

    const veil::MuxError& error = opened.error();
    switch (error.kind()) {
      // A closed connection is reported to the pool as a failure; one that is merely full is not,
      // since that says nothing against the upstream. Both are retried, while other errors are
      // returned at once.
      case veil::MuxError::Kind::Closed: pool->record_failure(); break;
      case veil::MuxError::Kind::TooManyStreams: break;
      default: co_return base::err(TunnelOpenError::open(label, error));
    }
    // Checked before the sleep, so the last failure is returned without a useless wait. The pause
    // grows by one step each time: one step after attempt 1, two after attempt 2.
    if (attempt == kOpenStreamAttempts) co_return base::err(TunnelOpenError::open_retries_exhausted(label, error));
    co_await pool->clock().sleep_for(kOpenStreamRetryStep * attempt);
  }
}

// The request, label and upstream are taken by value to keep them in this frame while the inner
// coroutine holds references to them. `table` and `config` belong to the caller and must outlive
// the await.
asio::awaitable<OpenedResult> open_tunnel_stream(base::Bytes request, std::string label, std::string upstream,
                                                 const UpstreamTable& table, const RuntimeConfig& config) {
  co_return co_await open_with_fallback(false, request, label, upstream, table, config);
}

asio::awaitable<OpenedResult> open_dedicated_tunnel_stream(base::Bytes request, std::string label,
                                                           std::string upstream, const UpstreamTable& table,
                                                           const RuntimeConfig& config) {
  co_return co_await open_with_fallback(true, request, label, upstream, table, config);
}

// `stream` is used by reference across the wait, so the caller must keep it in place until this
// completes.
asio::awaitable<base::Received<veil::MuxEvent>> recv_first_frame_timed(veil::MuxStream& stream, bool long_wait) {
  const base::Clock::Duration wait =
      long_wait ? base::Clock::Duration(kFirstFrameLongWait) : base::Clock::Duration(kFirstFrameWait);
  co_return co_await stream.recv_for(wait);
}

}  // namespace velt::client
