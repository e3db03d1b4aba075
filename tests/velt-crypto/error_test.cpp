/*
 * Fixes the two texts of each crypto error: display for readers, debug with the kind and its
 * values.
 */
#include "velt/crypto/error.hpp"

#include <gtest/gtest.h>

namespace velt::crypto {
namespace {

TEST(CryptoError, DisplayAndDebugTexts) {
  struct Case {
    CryptoError e;
    const char* display;
    const char* debug;
  };
  // The key length factory takes expected before got, while display prints them the other way
  // round. Suite codes are shown as four upper-case hex digits, padded with zeros, but in decimal
  // in the debug text: 0x11ec gives 0x11EC and 4588.
  const Case cases[] = {
      {CryptoError::unexpected_key_length(32, 16), "KDF produced 16-byte key; expected 32",
       "UnexpectedKeyLength { expected: 32, got: 16 }"},
      {CryptoError::ecdh_failed(), "ECDH key derivation failed", "EcdhFailed"},
      {CryptoError::aead_failed(), "AEAD encrypt/decrypt failed", "AeadFailed"},
      {CryptoError::rng_failed(), "random number generator failure", "RngFailed"},
      {CryptoError::nonce_exhausted(), "nonce counter exhausted for current key", "NonceExhausted"},
      {CryptoError::unknown_cipher_suite(0x11ec), "unknown cipher suite code: 0x11EC",
       "UnknownCipherSuite(4588)"},
      {CryptoError::unknown_cipher_suite(0x5), "unknown cipher suite code: 0x0005",
       "UnknownCipherSuite(5)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

}  // namespace
}  // namespace velt::crypto
