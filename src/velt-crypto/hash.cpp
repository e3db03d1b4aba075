/*
 * Wraps OpenSSL's digests, extendable-output functions and HMAC behind spans. Fixed-length hashes
 * go through digest_into, the SHAKE functions through xof, and hmac allocates its result and
 * leaves the work to hmac_into. Library failures are not reported to the caller: they end in
 * crypto_precondition_failed, which aborts, so a function that returns has filled its output.
 */
#include "velt/crypto/hash.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace velt::crypto {
namespace {

// Anything but Sha384 selects SHA-256, the same fallback as hash_length, so the digest and the
// buffer sized for it agree.
const EVP_MD* md_of(HashAlg alg) { return alg == HashAlg::Sha384 ? EVP_sha384() : EVP_sha256(); }

// No output size is passed, so `out` must already have room for the full digest of `md`.
void digest_into(const EVP_MD* md, ByteSpan data, std::uint8_t* out) {
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    crypto_precondition_failed("digest failed");
  }
}

// The caller chooses the output length, so it is given at finalisation, which ends the use of the
// context; each call therefore makes a new one.
void xof(const EVP_MD* md, ByteSpan data, MutableByteSpan out) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) != 1) {
    crypto_precondition_failed("extendable-output function failed");
  }
}

}  // namespace

[[noreturn]] void crypto_precondition_failed(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

Bytes digest(HashAlg alg, ByteSpan data) {
  Bytes out(hash_length(alg));
  digest_into(md_of(alg), data, out.data());
  return out;
}

std::array<std::uint8_t, 32> sha256(ByteSpan data) {
  std::array<std::uint8_t, 32> out{};
  digest_into(EVP_sha256(), data, out.data());
  return out;
}

std::array<std::uint8_t, 64> sha3_512(ByteSpan data) {
  std::array<std::uint8_t, 64> out{};
  digest_into(EVP_sha3_512(), data, out.data());
  return out;
}

void shake128(ByteSpan data, MutableByteSpan out) { xof(EVP_shake128(), data, out); }
void shake256(ByteSpan data, MutableByteSpan out) { xof(EVP_shake256(), data, out); }

void hmac_into(HashAlg alg, ByteSpan key, ByteSpan message, MutableByteSpan out) {
  // Checked before the call because HMAC writes a whole digest without knowing the size of `out`.
  if (out.size() != hash_length(alg)) crypto_precondition_failed("valid HMAC output length");
  // OpenSSL wants a non-null key pointer even for an empty key.
  static const std::uint8_t empty_key = 0;
  // The length passed below is still 0, so the stand-by byte is not read as key material.
  const std::uint8_t* key_ptr = key.empty() ? &empty_key : key.data();
  static const std::uint8_t empty_msg = 0;
  const std::uint8_t* msg_ptr = message.empty() ? &empty_msg : message.data();
  unsigned int len = 0;
  if (HMAC(md_of(alg), key_ptr, static_cast<int>(key.size()), msg_ptr, message.size(), out.data(),
           &len) == nullptr ||
      len != out.size()) {
    crypto_precondition_failed("HMAC failed");
  }
}

SecretBytes hmac(HashAlg alg, ByteSpan key, ByteSpan message) {
  SecretBytes out(hash_length(alg));
  hmac_into(alg, key, message, out.span());
  return out;
}

}  // namespace velt::crypto
