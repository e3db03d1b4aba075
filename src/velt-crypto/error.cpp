/*
 * Turns a CryptoError into text. One constant table holds the name and field names of each
 * variant; display() reads the numbers of an error through that table by field name, and
 * variants() hands out the same table.
 */
#include "velt/crypto/error.hpp"

#include <fmt/format.h>

#include "velt/base/error_fields.hpp"

namespace velt::crypto {

namespace {

// Entries follow the order of the CryptoErrorKind enumerators, and "expected" precedes "got" just
// as unexpected_key_length passes its numbers. Change these places together.
constexpr base::ErrorVariant kCryptoErrorVariants[] = {
    {"UnexpectedKeyLength", {"expected", "got"}}, {"EcdhFailed"}, {"AeadFailed"}, {"RngFailed"}, {"NonceExhausted"},
    {"UnknownCipherSuite", {base::kTupleNumber}},
};
constexpr base::FieldTable<CryptoError::Kind> kCryptoFields{kCryptoErrorVariants};

}  // namespace

std::string CryptoError::display() const {
  switch (kind()) {
    case Kind::UnexpectedKeyLength:
      return fmt::format("KDF produced {}-byte key; expected {}",
                         number(kCryptoFields.number(Kind::UnexpectedKeyLength, "got")),
                         number(kCryptoFields.number(Kind::UnexpectedKeyLength, "expected")));
    case Kind::EcdhFailed: return "ECDH key derivation failed";
    case Kind::AeadFailed: return "AEAD encrypt/decrypt failed";
    case Kind::RngFailed: return "random number generator failure";
    case Kind::NonceExhausted: return "nonce counter exhausted for current key";
    case Kind::UnknownCipherSuite:
      // Pads to four uppercase hex digits, so code 4868 prints as 0x1304.
      return fmt::format("unknown cipher suite code: 0x{:04X}", number(base::kTupleNumber));
  }
  return {};
}

std::span<const base::ErrorVariant> CryptoError::variants() { return kCryptoErrorVariants; }

}  // namespace velt::crypto
