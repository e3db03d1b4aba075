/*
 * Runs X25519 through OpenSSL key objects that are built from raw bytes for each call and freed by
 * their smart pointers. Bad lengths, failing library calls and an all-zero shared secret all come
 * back as the same EcdhFailed, so callers cannot tell them apart. Key generation draws a secret
 * from random_fill and derives its public half with x25519_public_key.
 */
#include "velt/crypto/x25519.hpp"

#include <openssl/evp.h>

#include <memory>

#include "velt/crypto/random.hpp"

namespace velt::crypto {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// The result is null when OpenSSL rejects the input, so callers test it before use.
PkeyPtr private_key(ByteSpan secret) {
  return PkeyPtr(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()),
      EVP_PKEY_free);
}

}  // namespace

base::Result<std::array<std::uint8_t, 32>, CryptoError> x25519_public_key(ByteSpan secret) {
  if (secret.size() != kX25519KeyLen) return base::err(CryptoError::ecdh_failed());
  PkeyPtr key = private_key(secret);
  std::array<std::uint8_t, 32> pub{};
  // Goes in as the buffer's capacity and comes back as the bytes written, hence the comparison
  // afterwards.
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return base::err(CryptoError::ecdh_failed());
  }
  return pub;
}

base::Result<SecretBytes, CryptoError> x25519(ByteSpan secret, ByteSpan peer_public) {
  if (secret.size() != kX25519KeyLen || peer_public.size() != kX25519KeyLen) {
    return base::err(CryptoError::ecdh_failed());
  }
  // `mine` and `peer` are declared before the context, so they are destroyed after it.
  PkeyPtr mine = private_key(secret);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                           peer_public.size()),
               EVP_PKEY_free);
  if (!mine || !peer) return base::err(CryptoError::ecdh_failed());
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(mine.get(), nullptr), EVP_PKEY_CTX_free);
  SecretBytes shared(kX25519KeyLen);
  std::size_t len = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != kX25519KeyLen) {
    return base::err(CryptoError::ecdh_failed());
  }
  // OpenSSL already refuses an all-zero result; keep the check explicit so
  // the rule does not depend on the library version.
  std::uint8_t any = 0;
  // ORs every byte together instead of stopping at the first non-zero one, so the loop's length
  // does not depend on the secret.
  for (std::uint8_t b : shared.span()) any |= b;
  if (any == 0) return base::err(CryptoError::ecdh_failed());
  return shared;
}

X25519KeyPair generate_x25519_keypair() {
  SecretBytes secret(kX25519KeyLen);
  random_fill(secret.span());
  auto pub = x25519_public_key(secret.span());
  // The secret has the right length by construction, so a failure here is the library's, not the
  // caller's, and stops the process instead of returning an error.
  if (!pub) crypto_precondition_failed("X25519 public key derivation failed");
  return X25519KeyPair{Bytes(pub->begin(), pub->end()), std::move(secret)};
}

}  // namespace velt::crypto
