#pragma once
// Key derivations of the session protocol, its resume state and the native
// UDP v2 side channel (HKDF-SHA256 over X25519 secrets and values both sides
// know), and the parsing of the user's UUID text.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "velt/base/bytes.hpp"
#include "velt/base/result.hpp"
#include "velt/base/secret.hpp"
#include "velt/crypto/error.hpp"
#include "velt/crypto/hkdf.hpp"
#include "velt/crypto/x25519.hpp"

namespace velt::veil {

using crypto::CryptoError;
using crypto::generate_x25519_keypair;
using crypto::HkdfSha256;
using crypto::hkdf_expand_sha256;
using crypto::hkdf_extract_sha256;
using crypto::X25519KeyPair;

using Uuid = std::array<std::uint8_t, 16>;

struct UuidParseError {
  // "invalid UUID: expected 32 hex chars (with or without hyphens)"
  std::string display() const;
  // `UuidParseError(())`
  std::string debug() const;
  friend bool operator==(const UuidParseError&, const UuidParseError&) = default;
};

// 32 hexadecimal digits (either case), with any number of "-" anywhere.
base::Result<Uuid, UuidParseError> parse_uuid(std::string_view text);

// HKDF-Expand with info = context label, 0x00, `purpose`, 0x00, `value`.
void derive_udp_v2_context_key(const HkdfSha256& state, base::ByteSpan purpose,
                               base::ByteSpan value, base::MutableByteSpan out);

// The values that bind the session keys to one session.
struct SessionBindings {
  std::uint64_t session_id = 0;
  std::uint64_t capability_digest = 0;
  std::uint64_t config_generation = 0;
  std::uint64_t compat_value = 0;  // the session's further compatibility value
  std::uint16_t selected_version = 0;
};

struct SessionKeys {
  base::SecretBytes send_key;  // 32 bytes, client to server
  base::SecretBytes recv_key;  // 32 bytes, server to client
  std::uint32_t salt = 0;      // the key epoch they were derived for
};

// PRK = HKDF-Extract(salt = `salt` as 4 bytes LE, ikm = shared || session id ||
// capability digest || config generation || compat value (u64 LE each) ||
// selected version (u16 LE)); send/receive keys = Expand(PRK, label, 32).
SessionKeys derive_session_keys(std::span<const std::uint8_t, 32> shared,
                                const SessionBindings& bindings, std::uint32_t salt);

// X25519(secret, peer_public) then derive_session_keys. `EcdhFailed` when an
// input is not 32 bytes or the shared secret is all zeros.
base::Result<SessionKeys, CryptoError> x25519_session_keys(base::ByteSpan secret,
                                                           base::ByteSpan peer_public,
                                                           const SessionBindings& bindings,
                                                           std::uint32_t salt);

// HKDF-Expand(HKDF-Extract(no salt, ikm), resume label || value (u64 LE), 64).
void derive_resume_state(base::ByteSpan ikm, std::uint64_t value,
                         std::span<std::uint8_t, 64> out);
// The same in its own 64-byte zeroing allocation.
base::SecretBytes resume_state_secret(base::ByteSpan ikm, std::uint64_t value);

// Native UDP v2 owner key material; zeroed in place by zeroize_key_state and
// when released.
struct UdpV2KeyState {
  std::array<std::uint8_t, 32> client_key{};
  std::array<std::uint8_t, 32> server_key{};
  std::array<std::uint8_t, 16> routing_tag{};
  std::uint32_t key_epoch = 0;
  std::array<std::uint8_t, 4> client_nonce_prefix{};
  std::array<std::uint8_t, 4> server_nonce_prefix{};

  UdpV2KeyState() = default;
  UdpV2KeyState(const UdpV2KeyState&) = default;
  UdpV2KeyState& operator=(const UdpV2KeyState&) = default;
  ~UdpV2KeyState();
};

void zeroize_key_state(UdpV2KeyState& state);

}  // namespace velt::veil
