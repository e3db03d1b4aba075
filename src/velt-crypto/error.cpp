#include "velt/crypto/error.hpp"

#include <fmt/format.h>

#include "velt/base/debug_form.hpp"

namespace velt::crypto {

std::string CryptoError::display() const {
  switch (kind_) {
    case Kind::UnexpectedKeyLength:
      return fmt::format("KDF produced {}-byte key; expected {}", got_, expected_);
    case Kind::EcdhFailed: return "ECDH key derivation failed";
    case Kind::AeadFailed: return "AEAD encrypt/decrypt failed";
    case Kind::RngFailed: return "random number generator failure";
    case Kind::NonceExhausted: return "nonce counter exhausted for current key";
    case Kind::UnknownCipherSuite:
      return fmt::format("unknown cipher suite code: 0x{:04X}", code_);
  }
  return {};
}

std::string CryptoError::debug() const {
  switch (kind_) {
    case Kind::UnexpectedKeyLength:
      return base::DebugRecord("UnexpectedKeyLength")
          .field_num("expected", expected_)
          .field_num("got", got_)
          .finish();
    case Kind::EcdhFailed: return "EcdhFailed";
    case Kind::AeadFailed: return "AeadFailed";
    case Kind::RngFailed: return "RngFailed";
    case Kind::NonceExhausted: return "NonceExhausted";
    case Kind::UnknownCipherSuite:
      return base::debug_tuple("UnknownCipherSuite", std::to_string(code_));
  }
  return {};
}

}  // namespace velt::crypto
