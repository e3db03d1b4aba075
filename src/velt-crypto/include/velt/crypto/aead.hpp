#pragma once
// The three AEADs (AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305) with a
// 12-byte nonce and a 16-byte tag. An AeadCipher keeps its OpenSSL contexts
// (key schedule included) for its whole life, so sealing and opening a
// record allocates nothing; only the nonce is set per record.

#include <cstdint>
#include <memory>
#include <span>

#include "velt/base/result.hpp"
#include "velt/crypto/error.hpp"
#include "velt/crypto/hash.hpp"

namespace velt::crypto {

enum class AeadAlg : std::uint8_t { Aes128Gcm = 0, Aes256Gcm = 1, ChaCha20Poly1305 = 2 };

inline constexpr std::size_t kAeadNonceLen = 12;
inline constexpr std::size_t kAeadTagLen = 16;

constexpr std::size_t aead_key_length(AeadAlg alg) { return alg == AeadAlg::Aes128Gcm ? 16 : 32; }

class AeadCipher {
 public:
  // `UnexpectedKeyLength` when the key does not fit the algorithm.
  static base::Result<AeadCipher, CryptoError> create(AeadAlg alg, ByteSpan key);

  AeadCipher(AeadCipher&&) noexcept;
  AeadCipher& operator=(AeadCipher&&) noexcept;
  ~AeadCipher();

  AeadAlg alg() const { return alg_; }

  // Encrypts `plaintext` into `out` (exactly plaintext.size() + 16 bytes:
  // ciphertext, then tag). `out` may start at `plaintext` (in place).
  // A nonce other than 12 bytes or a short `out` is a programming error.
  void seal(ByteSpan nonce, ByteSpan aad, ByteSpan plaintext, MutableByteSpan out);
  // As seal, with the plaintext given in pieces, one after the other, so a
  // caller need not join them first. `out` is exactly their total length
  // plus 16 bytes and overlaps none of them.
  void seal_pieces(ByteSpan nonce, ByteSpan aad, std::span<const ByteSpan> pieces, MutableByteSpan out);

  // Checks and decrypts `sealed` (ciphertext then tag) into `out` (exactly
  // sealed.size() - 16 bytes; may start at `sealed`). False when `sealed` is
  // shorter than the tag or the tag does not verify; `out` is zeroed then,
  // so no unauthenticated plaintext is released.
  bool open(ByteSpan nonce, ByteSpan aad, ByteSpan sealed, MutableByteSpan out);

 private:
  struct Contexts;
  AeadCipher(AeadAlg alg, std::unique_ptr<Contexts> ctx);

  AeadAlg alg_;
  std::unique_ptr<Contexts> ctx_;
};

}  // namespace velt::crypto
