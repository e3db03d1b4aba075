/*
 * Builds a ready-to-pool connection to an upstream server. The counted entry points wrap
 * establish_upstream_with, which picks a home executor and runs establish_at_home there: it
 * resolves addresses, prepares the shared handshake settings, connects, and puts a multiplexer
 * over the stream. complete_establishment then exchanges capabilities, sets up the canonical
 * session if both sides want it, starts the heartbeat and fills the PooledDispatcher. The
 * capability exchange has to come before the heartbeat, since both read the same control channel.
 * Each step that fails ends the work with an UpstreamError, except the fresh lookup, whose failure
 * leaves the first connect error standing.
 */
#include "velt/client/upstream/establish.hpp"

#include <algorithm>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "velt/base/bytes.hpp"
#include "velt/base/task_end.hpp"
#include "velt/base/file.hpp"
#include "velt/base/output.hpp"
#include "velt/base/with_deadline.hpp"
#include "velt/base/worker_threads.hpp"
#include "velt/client/upstream/connect_attempts.hpp"
#include "velt/client/upstream/server_addr.hpp"
#include "velt/obs/transport_counters.hpp"
#include "velt/veil/derivations.hpp"

namespace velt::client {

using asio::awaitable;
using base::err;

// The canonical-session bit is offered according to the runtime setting. negotiate_caps keeps only
// flags present on both sides, so a bit left out here stays off whatever the server offers.
veil::Caps client_caps(bool canonical_session_enabled) {
  veil::Caps caps;
  caps.version = 0;
  caps.flags = kClientCapsFlags | (canonical_session_enabled ? kCapsFlagCanonicalSession : 0);
  caps.max_streams = kClientMaxStreams;
  caps.max_inflight_bytes = kClientMaxInflight;
  caps.hop_count = 1;
  return caps;
}

// Combines both offers into the terms for this connection: flags are intersected and the stream
// limit is the smaller one, so a stream limit of 0 on either side gives 0. The hop count is taken
// from the server, and the client's own value has no effect on the result.
veil::Caps negotiate_caps(const veil::Caps& server, const veil::Caps& client) {
  veil::Caps out;
  out.version = std::max(server.version, client.version);
  out.flags = server.flags & client.flags;
  out.max_streams = std::min(server.max_streams, client.max_streams);
  // A zero in-flight limit yields to the other side's value instead of winning the minimum. Server
  // 0 and client 4096 give 4096, 8192 and 4096 also give 4096, and the result is 0 only when both
  // are 0.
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

// The server speaks first: its capabilities are received and checked before the client sends its
// own. The first control message has to be a Caps message; anything else ends the exchange with an
// error instead of being skipped. The returned value is the negotiated set, not the server's
// offer.
awaitable<base::Result<veil::Caps, UpstreamError>> exchange_caps(veil::MuxDispatcher& dispatcher,
                                                                  bool canonical_session_enabled, base::Clock& clock,
                                                                  base::Clock::TimePoint deadline) {
  auto received = co_await dispatcher.recv_control_until(clock, deadline);
  if (received.status == base::ReceiveStatus::TimedOut) co_return err(UpstreamError::caps_timed_out());
  if (received.status == base::ReceiveStatus::Ended) co_return err(UpstreamError::caps_closed());
  auto message = veil::decode_twxp_control(*received.item);
  if (!message.ok()) co_return err(UpstreamError::caps_undecodable(std::move(message).error()));
  const veil::Caps* server = message->get<veil::Caps>();
  if (server == nullptr) co_return err(UpstreamError::caps_unexpected(message->debug()));
  // Version 0 is the one version accepted, and at least one bit of kCapsFlagRequired must be set.
  // The check comes before the reply, so a server that fails it gets no capabilities back.
  if (server->version != 0 || (server->flags & kCapsFlagRequired) == 0) {
    co_return err(UpstreamError::caps_violates_v0(server->version));
  }
  const veil::Caps mine = client_caps(canonical_session_enabled);
  auto encoded = veil::encode_twxp_control(veil::TwxpControl{mine});
  if (!encoded.ok()) co_return err(UpstreamError::caps_encode(std::move(encoded).error()));
  auto sent = co_await dispatcher.send_control(std::move(*encoded));
  if (!sent.ok()) co_return err(UpstreamError::caps_send(std::move(sent).error()));
  co_return negotiate_caps(*server, mine);
}

// Spreads the lifetime between about 0.75 and 1.25 times r, for a fraction from 0 to 1. With r =
// 3600 and a fraction of 0.5, the jitter is 900 and the base 2700, giving 3600; with a fraction of
// 0 the result is 2700. Small results are raised to kMinLifetimeSecs.
std::uint64_t rotation_lifetime_secs(std::uint64_t r, double jitter_fraction) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const double j = static_cast<double>(r) * 0.5 * jitter_fraction;
  // Converting a double too large for the integer type is undefined behaviour, so the range is
  // tested first. The literal rounds to 2^64 as a double, which is the first value that does not
  // fit.
  const std::uint64_t jitter = j >= 18446744073709551615.0 ? kMax : static_cast<std::uint64_t>(j);
  const std::uint64_t base = r - r / 4;
  // Saturates instead of wrapping: the test compares against the room left above base, so it
  // cannot overflow itself.
  const std::uint64_t total = jitter > kMax - base ? kMax : base + jitter;
  return std::max(total, kMinLifetimeSecs);
}

// An empty result means no maximum lifetime, and both an unset and a zero rotation setting lead to
// it.
std::optional<std::chrono::seconds> connection_max_lifetime(std::optional<std::uint64_t> session_rotation_secs,
                                                            const base::Clock& clock) {
  if (!session_rotation_secs || *session_rotation_secs == 0) return std::nullopt;
  // The jitter fraction is the sub-second part of the time between two
  // immediate clock readings, so in practice 0.
  const auto start = clock.now();
  const auto elapsed = clock.now() - start;
  const auto subsec = elapsed - std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const double f = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(subsec).count()) / 1e9;
  const std::uint64_t secs = rotation_lifetime_secs(*session_rotation_secs, f);
  using Rep = std::chrono::seconds::rep;
  // The count is unsigned but the seconds type is signed, so it is capped at the largest
  // representable value; a huge setting would otherwise turn negative.
  return std::chrono::seconds(
      static_cast<Rep>(std::min<std::uint64_t>(secs, static_cast<std::uint64_t>(std::numeric_limits<Rep>::max()))));
}

// Turns a fresh dispatcher into a pool entry. The exporter is only a view, so the caller must keep
// its bytes alive until this coroutine finishes. The heartbeat starts last among the exchanges
// because it discards control messages other than its pong and would swallow the server's
// capabilities.
awaitable<base::Result<PooledDispatcher, UpstreamError>> complete_establishment(
    veil::MuxDispatcher dispatcher, base::ByteSpan exporter, std::string upstream_id,
    std::shared_ptr<const RuntimeConfig> runtime, base::Clock& clock, EstablishSettings settings) {
  // One deadline covers both waiting for the capabilities and the session set-up, so time spent on
  // the first is missing from the second.
  const auto deadline = clock.now() + settings.session_window;

  auto caps = co_await exchange_caps(dispatcher, runtime->canonical_session_enabled, clock, deadline);
  if (!caps.ok()) co_return err(std::move(caps).error());
  // The connection carries no more streams than both sides agreed to.
  dispatcher.limit_streams(std::min<std::size_t>(runtime->pool_max_streams_per_conn, caps->max_streams));

  std::shared_ptr<CanonicalSession> canonical;
  if (runtime->canonical_session_enabled && (caps->flags & kCapsFlagCanonicalSession) != 0) {
    auto session = co_await setup_canonical_session(dispatcher, exporter, clock, deadline);
    // The session set-up speaks in texts: its error is carried as it reads.
    if (!session.ok()) co_return err(UpstreamError::session(std::move(session).error()));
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
  // Runs detached on the connection's own executor. It is handed a copy of the dispatcher, which
  // is why this comes before the move into the pool entry; the task swaps that copy for a weak
  // handle, so it does not prolong the connection. The clock is held by reference and must outlive
  // the task.
  asio::co_spawn(co_await asio::this_coro::executor,
                 run_heartbeat_with(dispatcher, upstream_id, clock, std::move(heartbeat)),
                 base::report_unexpected_end_of("heartbeat task"));

  PooledDispatcher pooled;
  pooled.caps = *caps;
  pooled.dispatcher = std::move(dispatcher);
  pooled.max_lifetime = connection_max_lifetime(runtime->session_rotation_secs, clock);
  pooled.canonical = std::move(canonical);
  // Both times start equal, so a new entry has no idle time behind it.
  pooled.created_at = clock.now();
  pooled.last_used = pooled.created_at;
  co_return pooled;
}

}  // namespace velt::client

// ---------------------------------------------------------------- establishment

namespace velt::client {
namespace {

using asio::experimental::as_tuple;
using asio::use_awaitable;

bool contains(const std::vector<net::SocketAddr>& addrs, const net::SocketAddr& a) {
  return std::find(addrs.begin(), addrs.end(), a) != addrs.end();
}

// The fresh lookup of the second pass, bounded by the time left; nothing when
// it fails or the time runs out.
awaitable<std::optional<std::vector<net::SocketAddr>>> fresh_lookup(std::shared_ptr<ServerNameResolver> names,
                                                                    std::string server,
                                                                    std::optional<std::string> upstream_direct,
                                                                    base::Clock& clock,
                                                                    base::Clock::TimePoint deadline) {
  auto looked_up = co_await base::with_deadline(
      clock, deadline, resolve_server_ipv4(std::move(names), std::move(server), std::move(upstream_direct)));
  // The outer optional is empty when the deadline passed, and the inner result holds a failed
  // lookup. Both become an empty answer, since the caller handles them alike.
  if (!looked_up || !looked_up->ok()) co_return std::nullopt;
  co_return std::move(**looked_up);
}

// Steps 1 to 5: the shared connection settings, or the establishment error.
base::Result<UpstreamConnectSettings, UpstreamError> connect_settings(const UpstreamConfig& upstream,
                                                                      base::Clock& clock) {
  UpstreamConnectSettings s(clock);
  auto uuid = veil::parse_uuid(upstream.uuid);
  if (!uuid.ok()) return err(UpstreamError::settings(uuid.error().display()));
  s.uuid = *uuid;
  // Any mode other than exactly "reality" takes the standard branch.
  if (upstream.mode == "reality") {
    // These checks guard the dereferences of both optionals below, so a configuration that skipped
    // validation gives an error here.
    if (!upstream.masquerade_domain) {
      return err(UpstreamError::settings("internal: reality upstream missing masquerade_domain after validation"));
    }
    if (!upstream.reality_public_key) {
      return err(UpstreamError::settings("internal: reality upstream missing reality_public_key after validation"));
    }
    auto key = decode_reality_public_key(*upstream.reality_public_key);
    if (!key.ok()) return err(UpstreamError::settings(fmt::format("reality_public_key hex decode: {}", key.error())));
    s.server_name = *upstream.masquerade_domain;
    s.mode = UpstreamMode::Reality;
    s.transport_options = {0, 0};
    s.reality_enabled = true;
    s.reality_public_key = *key;
  } else {
    s.server_name = upstream.sni;
    s.mode = UpstreamMode::Standard;
    s.transport_options = {2, 2};
  }
  s.profile = veil::HelloProfile::GreasedHybrid;
  // A certificate path takes precedence: when it is set, verify_cert is not consulted, and an
  // unreadable file fails the establishment instead of falling back to another trust choice.
  if (upstream.trusted_cert_der_path) {
    auto der = base::read_file(*upstream.trusted_cert_der_path);
    if (!der.ok()) {
      return err(UpstreamError::settings(fmt::format("failed to read trusted_cert_der_path `{}`: {}",
                                                     upstream.trusted_cert_der_path->string(), der.error().display())));
    }
    s.trust = CertificateTrust::trusted_der(base::Bytes(der->begin(), der->end()));
  } else if (upstream.verify_cert) {
    s.trust = CertificateTrust::system_roots();
  } else {
    s.trust = CertificateTrust::no_verification();
  }
  return s;
}

// Steps 1 to 16, on the connection's home thread (always set: an optional
// only because a task's result must have an empty state).
awaitable<std::optional<base::Result<PooledDispatcher, UpstreamError>>> establish_at_home(
    UpstreamConfig upstream, std::shared_ptr<const RuntimeConfig> runtime, base::Clock& clock,
    EstablishHandles handles, EstablishSettings settings);

}  // namespace

// Decodes exactly 64 hex digits into 32 bytes. The checks run in order, which decides the message:
// a bad character is reported first, even in a string of the wrong length, then 63 digits count as
// odd, and 62 digits or an empty string as an invalid length.
base::Result<std::array<std::uint8_t, 32>, std::string> decode_reality_public_key(std::string_view hex) {
  using base::hex_digit;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (hex_digit(hex[i]) < 0) return err(fmt::format("Invalid character {:?} at position {}", hex[i], i));
  }
  if (hex.size() % 2 != 0) return err(std::string("Odd number of digits"));
  if (hex.size() != 64) return err(std::string("Invalid string length"));
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    // Two digits make one byte, high half first: "a7" gives 10 * 16 + 7 = 167.
    out[i] = static_cast<std::uint8_t>(hex_digit(hex[2 * i]) * 16 + hex_digit(hex[2 * i + 1]));
  }
  return out;
}

awaitable<base::Result<PooledDispatcher, UpstreamError>> establish_upstream(
    UpstreamConfig upstream, std::shared_ptr<const RuntimeConfig> runtime, base::Clock& clock,
    EstablishHandles handles) {
  co_return co_await establish_upstream_with(std::move(upstream), std::move(runtime), clock, std::move(handles),
                                             EstablishSettings{});
}

awaitable<base::Result<PooledDispatcher, UpstreamError>> establish_upstream_with(
    UpstreamConfig upstream, std::shared_ptr<const RuntimeConfig> runtime, base::Clock& clock,
    EstablishHandles handles, EstablishSettings settings) {
  // The connection lives on one worker thread from its first byte on: its
  // socket, handshake, multiplexer driver and heartbeat, and (once picked)
  // the relays of the streams it carries.
  const auto home = base::next_home(co_await asio::this_coro::executor, base::Resident::Upstream);
  // Inside the spawned coroutine, this_coro::executor is the home, and that is how the multiplexer
  // and the heartbeat end up there too. The caller resumes on its own executor once the result is
  // ready.
  auto established = co_await asio::co_spawn(
      home,
      establish_at_home(std::move(upstream), std::move(runtime), clock, std::move(handles), std::move(settings)),
      use_awaitable);
  co_return std::move(*established);
}

namespace {

awaitable<std::optional<base::Result<PooledDispatcher, UpstreamError>>> establish_at_home(
    UpstreamConfig upstream, std::shared_ptr<const RuntimeConfig> runtime, base::Clock& clock,
    EstablishHandles handles, EstablishSettings settings) {
  const std::optional<std::string> upstream_direct =
      runtime->dns ? runtime->dns->upstream_direct : std::optional<std::string>();

  // The server's addresses: pinned first, else a lookup.
  auto resolved = co_await resolve_server_addr(handles.server_names, upstream, upstream_direct);
  if (!resolved.ok()) co_return err(UpstreamError::resolve(std::move(resolved).error()));

  // The handshake settings every attempt shares.
  auto prepared = connect_settings(upstream, clock);
  if (!prepared.ok()) co_return err(std::move(prepared).error());
  auto shared_settings = std::make_shared<const UpstreamConnectSettings>(std::move(*prepared));
  const bool reality = upstream.mode == "reality";

  // Connection attempts over the addresses; when every pinned address
  // fails, once more over the addresses a fresh lookup adds.
  const auto deadline = clock.now() + settings.connect_window;
  std::vector<net::SocketAddr> tried = *resolved;
  auto connected = co_await connect_any_address(*resolved, deadline, shared_settings, upstream.id, "resolved");
  // The second pass is for pinned upstreams only; without pins the first pass already used
  // looked-up addresses.
  if (!connected.ok() && !upstream.pinned_addrs.empty()) {
    base::err_line(fmt::format("upstream `{}`: all {} pinned IP(s) failed — performing fresh DNS lookup", upstream.id,
                               upstream.pinned_addrs.size()));
    std::optional<std::vector<net::SocketAddr>> fresh;
    // Both passes share one deadline, so the lookup is skipped when the first pass used up the
    // window.
    if (clock.now() < deadline) fresh = co_await fresh_lookup(handles.server_names, upstream.server, upstream_direct, clock, deadline);
    std::vector<net::SocketAddr> untried;
    if (fresh) {
      for (const auto& a : *fresh) {
        // Addresses that have just failed are left out. If A and B were tried and the lookup
        // returns B and C, only C is attempted.
        if (!contains(tried, a)) untried.push_back(a);
      }
    }
    // Nothing new to try (a literal address always comes back as itself):
    // there is no second attempt, and the first pass's error is the cause.
    if (!untried.empty()) {
      // Replaces the first pass's result, so if this pass fails too, its error is the one
      // reported.
      connected = co_await connect_any_address(std::move(untried), deadline, shared_settings, upstream.id,
                                               "fresh DNS");
      if (connected.ok()) base::err_line(fmt::format("upstream `{}`: fresh DNS connected", upstream.id));
    }
  }
  // Count reality handshakes by outcome.
  if (reality) handles.counters.add(connected.ok() ? obs::Counter::reality_handshakes_ok : obs::Counter::reality_handshakes_failed);
  if (!connected.ok()) co_return err(std::move(connected).error());

  // The multiplexer over the new connection.
  veil::MuxOptions mux;
  // The local pool limit applies from the start; complete_establishment lowers it further if the
  // negotiated capabilities allow fewer streams.
  mux.max_streams = runtime->pool_max_streams_per_conn;
  mux.command_queue = 64;
  mux.incoming_queue = 16;
  mux.control_queue = 16;
  mux.clock = &clock;
  // Copied into this frame so that the view given to complete_establishment stays valid while this
  // coroutine waits for it.
  const std::array<std::uint8_t, 32> exporter = connected->exporter;
  auto dispatcher =
      veil::MuxDispatcher::create(co_await asio::this_coro::executor, std::move(connected->stream), mux);

  // Capability exchange, optional canonical session, heartbeat.
  co_return co_await complete_establishment(std::move(dispatcher), exporter, std::move(upstream.id), std::move(runtime),
                                            clock, std::move(settings));
}

}  // namespace

awaitable<base::Result<PooledDispatcher, UpstreamError>> connect_upstream_counted(
    UpstreamConfig upstream, std::shared_ptr<const RuntimeConfig> runtime, base::Clock& clock,
    EstablishHandles handles) {
  co_return co_await connect_upstream_counted_with(std::move(upstream), std::move(runtime), clock, std::move(handles),
                                                   EstablishSettings{});
}

// Adds one attempt before the work and one outcome after it, so an attempt still in progress shows
// as attempts exceeding successes plus failures. An outcome covers the whole establishment: a
// connection that opens but fails the capability exchange counts as failed.
awaitable<base::Result<PooledDispatcher, UpstreamError>> connect_upstream_counted_with(
    UpstreamConfig upstream, std::shared_ptr<const RuntimeConfig> runtime, base::Clock& clock,
    EstablishHandles handles, EstablishSettings settings) {
  // Bound before handles is moved into the call, because the outcome is counted after that move.
  obs::TransportCounters& counters = handles.counters;
  counters.add(obs::Counter::reconnect_attempts);
  auto result = co_await establish_upstream_with(std::move(upstream), std::move(runtime), clock, std::move(handles),
                                                 std::move(settings));
  counters.add(result.ok() ? obs::Counter::reconnect_success : obs::Counter::reconnect_failed);
  co_return result;
}

}  // namespace velt::client
