#pragma once
// X25519 (RFC 7748) over OpenSSL raw keys.

#include <array>

#include "velt/base/result.hpp"
#include "velt/crypto/error.hpp"
#include "velt/crypto/hash.hpp"

namespace velt::crypto {

inline constexpr std::size_t kX25519KeyLen = 32;

struct X25519KeyPair {
  Bytes public_key;         // 32 bytes
  SecretBytes secret_key;   // 32 bytes, zeroed when released
};

// A fresh key pair: 32 bytes from the random source form the secret (the
// scalar is clamped inside X25519), the public key is its base-point multiple.
X25519KeyPair generate_x25519_keypair();

// The public key of a 32-byte secret; `EcdhFailed` for any other length.
base::Result<std::array<std::uint8_t, 32>, CryptoError> x25519_public_key(ByteSpan secret);

// X25519(secret, peer_public). Either input not 32 bytes, or an all-zero
// shared secret (a peer point of small order), gives `EcdhFailed`.
base::Result<SecretBytes, CryptoError> x25519(ByteSpan secret, ByteSpan peer_public);

}  // namespace velt::crypto
