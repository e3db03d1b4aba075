#pragma once
// Upstream establishment: one configured upstream turned into one
// established, multiplexed connection ready for the pool. After the
// connection attempts come the capability exchange (the server's Caps first,
// then the client's), the canonical session set-up when both sides support
// it, the connection's heartbeat and its maximum lifetime.

#include <array>
#include <chrono>
#include <string_view>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "velt/base/bytes.hpp"
#include "velt/base/clock.hpp"
#include "velt/base/result.hpp"
#include "velt/client/config/client_config.hpp"
#include "velt/client/config/runtime_config.hpp"
#include "velt/client/upstream/canonical_session.hpp"
#include "velt/client/upstream/heartbeat.hpp"
#include "velt/client/upstream/server_addr.hpp"
#include "velt/client/upstream/upstream_error.hpp"
#include "velt/client/upstream/upstream_types.hpp"
#include "velt/veil/twxp.hpp"
#include "velt/obs/transport_counters.hpp"
#include "velt/veil/veil_mux.hpp"

namespace velt::client {

// Caps flags the client offers: 0x2F, plus the canonical session bit.
inline constexpr std::uint32_t kClientCapsFlags = 0x2F;
inline constexpr std::uint32_t kCapsFlagRequired = 0x01;
inline constexpr std::uint32_t kCapsFlagCanonicalSession = 0x80;
inline constexpr std::uint16_t kClientMaxStreams = 64;
inline constexpr std::uint32_t kClientMaxInflight = 262144;
// The shortest maximum lifetime of a rotating connection.
inline constexpr std::uint64_t kMinLifetimeSecs = 30;

// Timing of one establishment; tests shorten it.
struct EstablishSettings {
  // Window of the connection attempts (both passes).
  base::Clock::Duration connect_window = std::chrono::seconds(8);
  // Window of the capability exchange and the canonical session set-up,
  // counted from the moment the connection stands.
  base::Clock::Duration session_window = std::chrono::seconds(10);
  HeartbeatSettings heartbeat;
};

// What an establishment takes from the program besides its clock (the
// start-up context's in the program, a test's own in tests): the resolver of
// its server-name lookups and the counters of its outcomes.
struct EstablishHandles {
  std::shared_ptr<ServerNameResolver> server_names;  // not null
  obs::TransportCounters& counters;
};

// The Caps this client sends.
veil::Caps client_caps(bool canonical_session_enabled);
// The negotiated Caps: larger version, AND of the flags, smaller
// max_streams, smaller max_inflight_bytes where 0 means "no value", the
// server's hop_count.
veil::Caps negotiate_caps(const veil::Caps& server, const veil::Caps& client);

// Receives the server's Caps, checks them, sends the client's and returns
// the negotiated Caps. Errors: "connection closed before CAPS", the TWXP
// decoding error, "expected CAPS, got {}", "server CAPS violates v0
// (version={})", the multiplexer error of the send, and "timed out waiting
// for CAPS" at `deadline`.
asio::awaitable<base::Result<veil::Caps, UpstreamError>> exchange_caps(veil::MuxDispatcher& dispatcher,
                                                                        bool canonical_session_enabled,
                                                                        base::Clock& clock,
                                                                        base::Clock::TimePoint deadline);

// max(R - floor(R/4) + J, 30) with J = floor(R * 0.5 * f), saturating.
std::uint64_t rotation_lifetime_secs(std::uint64_t rotation_secs, double jitter_fraction);
// The maximum lifetime of a new connection: absent without rotation.
std::optional<std::chrono::seconds> connection_max_lifetime(std::optional<std::uint64_t> session_rotation_secs,
                                                            const base::Clock& clock);

// Turns one upstream's configuration into one established, multiplexed
// connection: address, settings, the connection attempts under an 8 s
// deadline (a second pass on fresh DNS when pinned addresses all fail), then
// the steps of complete_establishment; every wait of it and of the
// connection (multiplexer, heartbeat) on `clock`. Names are looked up
// through `handles.server_names`; reality handshakes are counted in
// `handles.counters`.
asio::awaitable<base::Result<PooledDispatcher, UpstreamError>> establish_upstream(
    UpstreamConfig upstream, std::shared_ptr<const RuntimeConfig> runtime, base::Clock& clock,
    EstablishHandles handles);
asio::awaitable<base::Result<PooledDispatcher, UpstreamError>> establish_upstream_with(
    UpstreamConfig upstream, std::shared_ptr<const RuntimeConfig> runtime, base::Clock& clock,
    EstablishHandles handles, EstablishSettings settings);

// establish_upstream counted in `handles.counters`: reconnect_attempts at
// the start, then reconnect_success or reconnect_failed (neither when the
// establishment is abandoned). This is the pool's connector.
asio::awaitable<base::Result<PooledDispatcher, UpstreamError>> connect_upstream_counted(
    UpstreamConfig upstream, std::shared_ptr<const RuntimeConfig> runtime, base::Clock& clock,
    EstablishHandles handles);
asio::awaitable<base::Result<PooledDispatcher, UpstreamError>> connect_upstream_counted_with(
    UpstreamConfig upstream, std::shared_ptr<const RuntimeConfig> runtime, base::Clock& clock,
    EstablishHandles handles, EstablishSettings settings);

// The 32 bytes of a reality public key written as 64 hexadecimal digits;
// the error describes the fault ("Invalid string length", "Odd number of
// digits", "Invalid character 'x' at position 5").
base::Result<std::array<std::uint8_t, 32>, std::string> decode_reality_public_key(std::string_view hex);

// Steps after the connection stands: capability exchange, canonical session
// set-up, heartbeat, lifetime, timed on `clock`. On failure `dispatcher` is
// released before the error is returned.
asio::awaitable<base::Result<PooledDispatcher, UpstreamError>> complete_establishment(
    veil::MuxDispatcher dispatcher, base::ByteSpan exporter, std::string upstream_id,
    std::shared_ptr<const RuntimeConfig> runtime, base::Clock& clock, EstablishSettings settings = {});

}  // namespace velt::client
