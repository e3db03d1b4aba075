/*
 * Seals and opens one AES-256-GCM message per call and assembles the byte strings such calls take.
 * evp_seal puts the tag behind the ciphertext, and evp_open splits it off and checks it. Both need
 * the same EVP order: cipher, nonce length, key and nonce, associated data, text, final step.
 * Failed OpenSSL setup calls are recorded as non-fatal gtest failures, so the function still runs
 * to its end.
 */
#pragma once
// Independent AES-256-GCM sealing and opening with raw OpenSSL EVP calls, so
// the native UDP tests check the packet formats against a second
// implementation instead of against the code under test.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "velt/base/bytes.hpp"

namespace velt::veil::testing {

using base::Bytes;
using base::ByteSpan;

// Owns one cipher context and frees it on each way out of a function. Keep it a plain local: a
// copy would free the same pointer twice.
struct EvpCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~EvpCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Ciphertext followed by the 16-byte tag.
inline Bytes evp_seal(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plain) {
  EvpCtx c;
  // A 5-byte plaintext gives 21 bytes: ciphertext in 0 to 4, tag in 5 to 20.
  Bytes out(plain.size() + 16);
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
  // The nonce length must be set after the cipher is chosen and before the nonce is loaded, hence
  // the two init calls.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr), 1);
  EXPECT_EQ(EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce.data()), 1);
  // A null output pointer makes OpenSSL authenticate these bytes without encrypting them.
  if (!aad.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
  }
  int written = 0;
  if (!plain.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(c.ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
    written = len;
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(c.ctx, out.data() + written, &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()), 1);
  return out;
}

// The plaintext, or nothing when the tag does not verify.
inline std::optional<Bytes> evp_open(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan sealed) {
  // Exactly 16 bytes is still valid input: a tag over an empty plaintext.
  if (sealed.size() < 16) return std::nullopt;
  EvpCtx c;
  const std::size_t n = sealed.size() - 16;
  Bytes out(n);
  Bytes tag(sealed.end() - 16, sealed.end());
  int len = 0;
  EXPECT_EQ(EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr), 1);
  EXPECT_EQ(EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce.data()), 1);
  if (!aad.empty()) {
    EXPECT_EQ(EVP_DecryptUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
  }
  int written = 0;
  if (n > 0) {
    EXPECT_EQ(EVP_DecryptUpdate(c.ctx, out.data(), &len, sealed.data(), static_cast<int>(n)), 1);
    written = len;
  }
  // The tag must be set before the final call, which does the comparison. Until that succeeds the
  // bytes in out are unverified, so a mismatch drops them and is returned to the caller, not
  // reported as a test failure.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
  if (EVP_DecryptFinal_ex(c.ctx, out.data() + written, &len) != 1) return std::nullopt;
  return out;
}

inline Bytes concat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Big-endian, padded or cut on the left: be(0x0102, 4) gives 00 00 01 02, and be(0x010203, 2)
// gives 02 03.
inline Bytes be(std::uint64_t v, int width) {
  Bytes out(width);
  for (int i = width - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
  return out;
}

}  // namespace velt::veil::testing
