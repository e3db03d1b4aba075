/*
 * Seals and opens messages with AES-GCM or ChaCha20-Poly1305 through OpenSSL's EVP interface.
 * create loads the key into one context per direction, and later calls change just the nonce, so
 * the key setup is paid once. Sealed data is the ciphertext followed by the tag. Wrong sizes and
 * library failures go to check, while data that fails authentication makes open return false. Both
 * calls alter their context, so one object must not run the same operation concurrently.
 */
#include "velt/crypto/aead.hpp"

#include <openssl/evp.h>

#include <climits>

namespace velt::crypto {
namespace {

const EVP_CIPHER* cipher_of(AeadAlg alg) {
  switch (alg) {
    case AeadAlg::Aes128Gcm: return EVP_aes_128_gcm();
    case AeadAlg::Aes256Gcm: return EVP_aes_256_gcm();
    case AeadAlg::ChaCha20Poly1305: return EVP_chacha20_poly1305();
  }
  // Reached for a value outside the enum; the null cipher then fails the "cipher init" check in
  // create.
  return nullptr;
}

// Both GCM and ChaCha20-Poly1305 take these AEAD controls.
constexpr int kSetIvLen = EVP_CTRL_AEAD_SET_IVLEN;
constexpr int kGetTag = EVP_CTRL_AEAD_GET_TAG;
constexpr int kSetTag = EVP_CTRL_AEAD_SET_TAG;

void check(bool ok, const char* what) {
  if (!ok) crypto_precondition_failed(what);
}

}  // namespace

// Owns both contexts. Freeing a null pointer is a no-op, so destruction also works when an
// allocation failed.
struct AeadCipher::Contexts {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Contexts() {
    EVP_CIPHER_CTX_free(enc);  // cleanses the key schedule
    EVP_CIPHER_CTX_free(dec);
  }
};

AeadCipher::AeadCipher(AeadAlg alg, std::unique_ptr<Contexts> ctx)
    : alg_(alg), ctx_(std::move(ctx)) {}
// The moves and the destructor are defaulted here, where Contexts is complete, as unique_ptr needs
// that to delete it. A moved-from cipher holds no contexts and must not seal or open.
AeadCipher::AeadCipher(AeadCipher&&) noexcept = default;
AeadCipher& AeadCipher::operator=(AeadCipher&&) noexcept = default;
AeadCipher::~AeadCipher() = default;

base::Result<AeadCipher, CryptoError> AeadCipher::create(AeadAlg alg, ByteSpan key) {
  if (key.size() != aead_key_length(alg)) {
    return base::err(CryptoError::unexpected_key_length(aead_key_length(alg), key.size()));
  }
  auto ctx = std::make_unique<Contexts>();
  ctx->enc = EVP_CIPHER_CTX_new();
  ctx->dec = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = cipher_of(alg);
  // Pass 0 prepares the decrypting context, pass 1 the encrypting one.
  for (int encrypt = 0; encrypt < 2; ++encrypt) {
    EVP_CIPHER_CTX* c = encrypt ? ctx->enc : ctx->dec;
    check(c != nullptr, "cipher context allocation failed");
    // Initialization takes two steps because the nonce length can be set once a cipher is chosen,
    // and should be in place before the key is loaded.
    check(EVP_CipherInit_ex(c, cipher, nullptr, nullptr, nullptr, encrypt) == 1, "cipher init");
    check(EVP_CIPHER_CTX_ctrl(c, kSetIvLen, static_cast<int>(kAeadNonceLen), nullptr) == 1,
          "cipher nonce length");
    check(EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), nullptr, encrypt) == 1, "cipher key");
  }
  return AeadCipher(alg, std::move(ctx));
}

void AeadCipher::seal(ByteSpan nonce, ByteSpan aad, ByteSpan plaintext, MutableByteSpan out) {
  seal_pieces(nonce, aad, std::span<const ByteSpan>(&plaintext, 1), out);
}

void AeadCipher::seal_pieces(ByteSpan nonce, ByteSpan aad, std::span<const ByteSpan> pieces, MutableByteSpan out) {
  check(nonce.size() == kAeadNonceLen, "valid AEAD nonce length");
  std::size_t total = 0;
  for (const ByteSpan piece : pieces) total += piece.size();
  // The output must fit exactly: with a 16-byte tag, pieces of 5 and 11 bytes need 32 bytes.
  check(out.size() == total + kAeadTagLen, "valid AEAD output length");
  // EVP lengths are int. No piece is longer than the total, so this one test covers the casts
  // below.
  check(total <= INT_MAX && aad.size() <= INT_MAX, "valid AEAD input length");
  EVP_CIPHER_CTX* c = ctx_->enc;
  int len = 0;
  // Null cipher and key keep those from create and restart the context with this nonce. The caller
  // must not repeat a nonce under one key, since that breaks both confidentiality and
  // authentication.
  check(EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1, "AEAD nonce");
  if (!aad.empty()) {
    // A null output pointer marks the input as additional data, which has to go in before the
    // message text.
    check(EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1,
          "AEAD additional data");
  }
  std::size_t written = 0;
  for (const ByteSpan piece : pieces) {
    if (piece.empty()) continue;
    check(EVP_EncryptUpdate(c, out.data() + written, &len, piece.data(), static_cast<int>(piece.size())) == 1,
          "AEAD encrypt");
    written += static_cast<std::size_t>(len);
  }
  // For these ciphers the final step adds no bytes but completes the tag, so the tag can be read
  // only afterwards.
  check(EVP_EncryptFinal_ex(c, out.data() + written, &len) == 1, "AEAD encrypt final");
  written += static_cast<std::size_t>(len);
  check(written == total, "AEAD encrypt length");
  check(EVP_CIPHER_CTX_ctrl(c, kGetTag, static_cast<int>(kAeadTagLen), out.data() + total) == 1, "AEAD tag");
}

bool AeadCipher::open(ByteSpan nonce, ByteSpan aad, ByteSpan sealed, MutableByteSpan out) {
  check(nonce.size() == kAeadNonceLen, "valid AEAD nonce length");
  // Input too short to hold a tag is treated as failed authentication, not as a caller's error; it
  // also keeps the subtraction below from wrapping.
  if (sealed.size() < kAeadTagLen) return false;
  const std::size_t ct_len = sealed.size() - kAeadTagLen;
  check(out.size() == ct_len, "valid AEAD output length");
  check(ct_len <= INT_MAX && aad.size() <= INT_MAX, "valid AEAD input length");
  // The tag is copied out first: opening in place overwrites nothing past
  // the ciphertext, but keep the order independent of that.
  std::uint8_t tag[kAeadTagLen];
  for (std::size_t i = 0; i < kAeadTagLen; ++i) tag[i] = sealed[ct_len + i];

  EVP_CIPHER_CTX* c = ctx_->dec;
  int len = 0;
  check(EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1, "AEAD nonce");
  if (!aad.empty()) {
    check(EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1,
          "AEAD additional data");
  }
  int written = 0;
  if (ct_len > 0) {
    check(EVP_DecryptUpdate(c, out.data(), &len, sealed.data(), static_cast<int>(ct_len)) == 1,
          "AEAD decrypt");
    written = len;
  }
  // The expected tag must be set before the final step, which compares against it.
  check(EVP_CIPHER_CTX_ctrl(c, kSetTag, static_cast<int>(kAeadTagLen), tag) == 1, "AEAD tag");
  // The tag comparison inside the final step runs in constant time.
  const bool ok = EVP_DecryptFinal_ex(c, out.data() + written, &len) == 1;
  if (!ok) {
    // Decryption wrote plaintext before the tag was verified, so it is wiped on failure. When
    // opening in place this destroys the ciphertext too, so a retry needs a copy.
    if (!out.empty()) base::secure_zero(out.data(), out.size());
    return false;
  }
  return true;
}

}  // namespace velt::crypto
