/*
 * Defines the error value returned by fallible key operations. Static factories pair a kind with
 * the numbers that describe it, unused slots being 0, and display() and variants() supply the text
 * and the names of those numbers.
 */
#pragma once
// CryptoError: the error family of the session-layer key operations.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "velt/base/error_family.hpp"

namespace velt::crypto {

// The order matches the variant table in error.cpp; a new kind needs an entry there and a case in
// display().
enum class CryptoErrorKind : std::uint8_t {
  UnexpectedKeyLength,
  EcdhFailed,
  AeadFailed,
  RngFailed,
  NonceExhausted,
  UnknownCipherSuite,
};

class CryptoError : public base::ErrorFamily<CryptoError, CryptoErrorKind> {
 public:
  // Both arguments have the same type, so swapping them compiles but exchanges the two lengths in
  // the message.
  static CryptoError unexpected_key_length(std::size_t expected, std::size_t got) {
    return {Kind::UnexpectedKeyLength, base::ErrorNumbers{expected, got, 0}};
  }
  static CryptoError ecdh_failed() { return CryptoError(Kind::EcdhFailed); }
  static CryptoError aead_failed() { return CryptoError(Kind::AeadFailed); }
  static CryptoError rng_failed() { return CryptoError(Kind::RngFailed); }
  static CryptoError nonce_exhausted() { return CryptoError(Kind::NonceExhausted); }
  static CryptoError unknown_cipher_suite(std::uint16_t code) {
    return {Kind::UnknownCipherSuite, base::ErrorNumbers{code, 0, 0}};
  }

  // A default-constructed error is a real EcdhFailed, not a "no error" state.
  CryptoError() : ErrorFamily(Kind::EcdhFailed) {}

  // "ECDH key derivation failed", "KDF produced 16-byte key; expected 32", ...
  std::string display() const;
  // `EcdhFailed`, `UnexpectedKeyLength { expected: 32, got: 16 }`, `UnknownCipherSuite(4868)`
  static std::span<const base::ErrorVariant> variants();

 private:
  using ErrorFamily::ErrorFamily;
};

}  // namespace velt::crypto
