#pragma once
// The reality signal: in reality mode the server proves that it holds the
// private half of the upstream's static X25519 key with a 16-byte signal in
// the first half of its ServerHello session_id.

#include "velt/base/bytes.hpp"

namespace velt::veil {

inline constexpr std::size_t kRealitySignalLen = 16;

// shared = X25519(client_private, server_static_public);
// K = HKDF-Expand(HKDF-Extract(salt = client_random, shared), reality label, 32);
// true exactly when the first 16 bytes of HMAC-SHA256(K, signed_message)
// equal `signal` (compared in constant time). Any input of the wrong size,
// or a failed key agreement, gives false. K, the shared secret and the copy
// of the private key are zeroed before returning.
bool verify_reality_signal(base::ByteSpan client_private, base::ByteSpan server_static_public,
                           base::ByteSpan client_random, base::ByteSpan signed_message,
                           base::ByteSpan signal);

}  // namespace velt::veil
