#pragma once
// CryptoError: the error family of the session-layer key operations.

#include <cstddef>
#include <cstdint>
#include <string>

namespace velt::crypto {

class CryptoError {
 public:
  enum class Kind : std::uint8_t {
    UnexpectedKeyLength,
    EcdhFailed,
    AeadFailed,
    RngFailed,
    NonceExhausted,
    UnknownCipherSuite,
  };

  static CryptoError unexpected_key_length(std::size_t expected, std::size_t got) {
    CryptoError e(Kind::UnexpectedKeyLength);
    e.expected_ = expected;
    e.got_ = got;
    return e;
  }
  static CryptoError ecdh_failed() { return CryptoError(Kind::EcdhFailed); }
  static CryptoError aead_failed() { return CryptoError(Kind::AeadFailed); }
  static CryptoError rng_failed() { return CryptoError(Kind::RngFailed); }
  static CryptoError nonce_exhausted() { return CryptoError(Kind::NonceExhausted); }
  static CryptoError unknown_cipher_suite(std::uint16_t code) {
    CryptoError e(Kind::UnknownCipherSuite);
    e.code_ = code;
    return e;
  }

  CryptoError() : CryptoError(Kind::EcdhFailed) {}

  Kind kind() const { return kind_; }
  std::size_t expected() const { return expected_; }
  std::size_t got() const { return got_; }
  std::uint16_t code() const { return code_; }

  // "ECDH key derivation failed", "KDF produced 16-byte key; expected 32", ...
  std::string display() const;
  // `EcdhFailed`, `UnexpectedKeyLength { expected: 32, got: 16 }`, `UnknownCipherSuite(4868)`
  std::string debug() const;

  friend bool operator==(const CryptoError&, const CryptoError&) = default;

 private:
  explicit CryptoError(Kind k) : kind_(k) {}

  Kind kind_;
  std::size_t expected_ = 0;
  std::size_t got_ = 0;
  std::uint16_t code_ = 0;
};

}  // namespace velt::crypto
