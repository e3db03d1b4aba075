#pragma once
// The canonical session of one pooled upstream connection: the session
// protocol handshake (ClientHello, ServerHello, SessionReady) on a dedicated
// substream, the session keys it yields, and the native UDP v2 owner
// material derived from the session and the connection's TLS exporter value.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "velt/base/bytes.hpp"
#include "velt/base/clock.hpp"
#include "velt/base/result.hpp"
#include "velt/base/secret.hpp"
#include "velt/client/upstream/upstream_types.hpp"
#include "velt/veil/derivations.hpp"
#include "velt/veil/native_udp.hpp"
#include "velt/veil/native_udp_error.hpp"
#include "velt/veil/session_state_machine.hpp"
#include "velt/veil/substream_relay.hpp"
#include "velt/veil/veil_mux.hpp"

namespace velt::client {

// The session compatibility values this client offers.
inline constexpr std::uint16_t kSessionVersionMin = 1;
inline constexpr std::uint16_t kSessionVersionMax = 1;
inline constexpr std::uint64_t kSessionConfigGeneration = 1;
inline constexpr std::uint64_t kSessionPolicyGeneration = 1;

// 64-bit FNV-1a over the client's capability numbers, one byte each.
constexpr std::uint64_t session_capability_digest() {
  constexpr std::uint8_t kCapabilities[] = {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14};
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t c : kCapabilities) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The session protocol state after the handshake.
struct CanonicalSessionState {
  veil::SessionRuntime runtime;
  std::uint16_t selected_version = 0;
  std::uint64_t session_id = 0;
  std::uint32_t key_epoch = 0;
  std::uint32_t max_lifetime_secs = 0;
  base::Bytes server_contribution;
  base::Bytes server_identity_ref;
  base::SecretBytes resume_secret;  // 64 bytes
};

// What the native UDP v2 derivation yields besides the packet keys.
struct UdpV2OwnerMaterial {
  std::array<std::uint8_t, 16> connection_id{};
  veil::UdpV2KeyState keys;
};

struct CanonicalSession {
  base::Clock::TimePoint expiry{};
  std::uint64_t session_id = 0;
  std::uint32_t key_epoch = 0;
  std::array<std::uint8_t, 16> connection_id{};

  // Held only for short reads and updates, never across a wait.
  mutable std::mutex state_mutex;
  CanonicalSessionState state;

  // The native UDP v2 owner record (internally locked).
  std::shared_ptr<veil::NativeUdpOwner> owner;

  // Set once a native UDP set-up found the session expired: the pool no
  // longer hands this connection out for the native side channel.
  std::atomic<bool> native_udp_retired{false};

  // Keeps the session substream open for the session's life; later session
  // frames on it are read and discarded.
  veil::MuxRelayHandle relay;

  // True while the session substream is still carried by the connection.
  bool stream_open() const { return !relay.finished(); }
};

// The Native UDP v2 owner material of one session (IKM: the 32-byte TLS
// exporter value of the connection).
base::Result<UdpV2OwnerMaterial, veil::NativeUdpError> derive_udp_v2_owner_material(base::ByteSpan exporter,
                                                                                    std::uint64_t session_id,
                                                                                    std::uint32_t key_epoch);

// Runs the canonical session set-up over `dispatcher`. Fails with
// "canonical session setup failed: {}" or
// "canonical Native UDP v2 owner setup failed: {}". Every wait ends at
// `deadline` on `clock`; a server that stays silent fails the set-up with
// "canonical session setup failed: no answer from the server in time".
asio::awaitable<base::Result<std::shared_ptr<CanonicalSession>, std::string>> setup_canonical_session(
    veil::MuxDispatcher& dispatcher, base::ByteSpan exporter, base::Clock& clock, base::Clock::TimePoint deadline);

}  // namespace velt::client
