#include "velt/client/upstream/establish.hpp"

#include <algorithm>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

namespace velt::client {

using asio::awaitable;
using base::err;

veil::Caps client_caps(bool canonical_session_enabled) {
  veil::Caps caps;
  caps.version = 0;
  caps.flags = kClientCapsFlags | (canonical_session_enabled ? kCapsFlagCanonicalSession : 0);
  caps.max_streams = kClientMaxStreams;
  caps.max_inflight_bytes = kClientMaxInflight;
  caps.hop_count = 1;
  return caps;
}

veil::Caps negotiate_caps(const veil::Caps& server, const veil::Caps& client) {
  veil::Caps out;
  out.version = std::max(server.version, client.version);
  out.flags = server.flags & client.flags;
  out.max_streams = std::min(server.max_streams, client.max_streams);
  if (server.max_inflight_bytes == 0) {
    out.max_inflight_bytes = client.max_inflight_bytes;
  } else if (client.max_inflight_bytes == 0) {
    out.max_inflight_bytes = server.max_inflight_bytes;
  } else {
    out.max_inflight_bytes = std::min(server.max_inflight_bytes, client.max_inflight_bytes);
  }
  out.hop_count = server.hop_count;
  return out;
}

awaitable<base::Result<veil::Caps, std::string>> exchange_caps(veil::MuxDispatcher& dispatcher,
                                                                bool canonical_session_enabled, base::Clock& clock,
                                                                base::Clock::TimePoint deadline) {
  auto received = co_await dispatcher.recv_control_until(clock, deadline);
  if (received.status == base::ReceiveStatus::TimedOut) co_return err(std::string("timed out waiting for CAPS"));
  if (received.status == base::ReceiveStatus::Ended) co_return err(std::string("connection closed before CAPS"));
  auto message = veil::decode_twxp_control(*received.item);
  if (!message.ok()) co_return err(message.error().display());
  const veil::Caps* server = message->get<veil::Caps>();
  if (server == nullptr) co_return err(fmt::format("expected CAPS, got {}", message->debug()));
  if (server->version != 0 || (server->flags & kCapsFlagRequired) == 0) {
    co_return err(fmt::format("server CAPS violates v0 (version={})", server->version));
  }
  const veil::Caps mine = client_caps(canonical_session_enabled);
  auto encoded = veil::encode_twxp_control(veil::TwxpControl{mine});
  if (!encoded.ok()) co_return err(encoded.error().display());
  auto sent = co_await dispatcher.send_control(std::move(*encoded));
  if (!sent.ok()) co_return err(sent.error().display());
  co_return negotiate_caps(*server, mine);
}

std::uint64_t rotation_lifetime_secs(std::uint64_t r, double jitter_fraction) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const double j = static_cast<double>(r) * 0.5 * jitter_fraction;
  const std::uint64_t jitter = j >= 18446744073709551615.0 ? kMax : static_cast<std::uint64_t>(j);
  const std::uint64_t base = r - r / 4;
  const std::uint64_t total = jitter > kMax - base ? kMax : base + jitter;
  return std::max(total, kMinLifetimeSecs);
}

std::optional<std::chrono::seconds> connection_max_lifetime(std::optional<std::uint64_t> session_rotation_secs) {
  if (!session_rotation_secs || *session_rotation_secs == 0) return std::nullopt;
  // The jitter fraction is the sub-second part of the time between two
  // immediate clock readings, so in practice 0.
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto subsec = elapsed - std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const double f = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(subsec).count()) / 1e9;
  const std::uint64_t secs = rotation_lifetime_secs(*session_rotation_secs, f);
  using Rep = std::chrono::seconds::rep;
  return std::chrono::seconds(
      static_cast<Rep>(std::min<std::uint64_t>(secs, static_cast<std::uint64_t>(std::numeric_limits<Rep>::max()))));
}

awaitable<base::Result<PooledDispatcher, std::string>> complete_establishment(
    veil::MuxDispatcher dispatcher, base::ByteSpan exporter, std::string upstream_id,
    std::shared_ptr<const RuntimeConfig> runtime, EstablishSettings settings) {
  base::Clock& clock = settings.clock != nullptr ? *settings.clock : base::system_clock_source();
  const auto deadline = clock.now() + settings.session_window;

  auto caps = co_await exchange_caps(dispatcher, runtime->canonical_session_enabled, clock, deadline);
  if (!caps.ok()) co_return err(std::move(caps).error());

  std::shared_ptr<CanonicalSession> canonical;
  if (runtime->canonical_session_enabled && (caps->flags & kCapsFlagCanonicalSession) != 0) {
    auto session = co_await setup_canonical_session(dispatcher, exporter, clock, deadline);
    if (!session.ok()) co_return err(std::move(session).error());
    canonical = std::move(*session);
  }

  HeartbeatSettings heartbeat = settings.heartbeat;
  if (canonical) {
    // The session's own substream does not make the connection busy.
    heartbeat.uncounted_streams = [weak = std::weak_ptr<const CanonicalSession>(canonical)]() -> std::size_t {
      auto s = weak.lock();
      return s && s->stream_open() ? 1 : 0;
    };
  }
  asio::co_spawn(co_await asio::this_coro::executor, run_heartbeat_with(dispatcher, upstream_id, std::move(heartbeat)),
                 asio::detached);

  PooledDispatcher pooled;
  pooled.caps = *caps;
  pooled.dispatcher = std::move(dispatcher);
  pooled.max_lifetime = connection_max_lifetime(runtime->session_rotation_secs);
  pooled.canonical = std::move(canonical);
  pooled.created_at = UpstreamClock::now();
  pooled.last_used = pooled.created_at;
  co_return pooled;
}

}  // namespace velt::client
