/*
 * Recomputes a 16-byte authentication tag and compares it with the received one: an X25519
 * agreement salted with the client random yields a key, and an HMAC under that key covers the
 * message.
 */
#include "velt/veil/reality.hpp"

#include "velt/base/secret.hpp"
#include "velt/crypto/constant_time.hpp"
#include "velt/crypto/hkdf.hpp"
#include "velt/crypto/x25519.hpp"
#include "velt/veil/protocol_labels.hpp"

namespace velt::veil {

bool verify_reality_signal(base::ByteSpan client_private, base::ByteSpan server_static_public,
                           base::ByteSpan client_random, base::ByteSpan signed_message,
                           base::ByteSpan signal) {
  if (client_private.size() != 32 || server_static_public.size() != 32 ||
      client_random.size() != 32 || signal.size() != kRealitySignalLen) {
    return false;
  }
  base::SecretBytes private_copy(client_private);
  auto shared = crypto::x25519(private_copy.span(), server_static_public);
  private_copy.wipe();
  if (!shared) return false;
  const crypto::HkdfSha256 prk = crypto::hkdf_extract_sha256(client_random, shared->span());
  shared->wipe();
  base::SecretBytes key(32);
  crypto::hkdf_expand_sha256(prk, base::as_bytes(kRealityLabel), key.span());
  base::SecretBytes tag = crypto::hmac(crypto::HashAlg::Sha256, key.span(), signed_message);
  key.wipe();
  // Only the first 16 of the HMAC's 32 bytes count as the tag. The comparison takes constant time,
  // so its duration does not reveal how many bytes matched.
  return crypto::ct_eq_16(std::span<const std::uint8_t, 16>(tag.data(), 16),
                          std::span<const std::uint8_t, 16>(signal.data(), 16));
}

}  // namespace velt::veil
