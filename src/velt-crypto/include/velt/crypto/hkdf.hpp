#pragma once
// HKDF (RFC 5869) over SHA-256 and SHA-384, and the TLS 1.3
// HKDF-Expand-Label framing (RFC 8446 section 7.1).

#include <optional>
#include <string_view>

#include "velt/crypto/hash.hpp"

namespace velt::crypto {

// HKDF-Extract: HMAC-Hash(salt, ikm). An empty salt is the all-zero key.
SecretBytes hkdf_extract(HashAlg alg, ByteSpan salt, ByteSpan ikm);

// HKDF-Expand: fills `out` from the pseudorandom key and `info`.
// Preconditions (programming errors, the process stops): `prk` is at least
// one hash length ("valid PRK length"); `out` is at most 255 hash lengths
// ("valid expand length").
void hkdf_expand(HashAlg alg, ByteSpan prk, ByteSpan info, MutableByteSpan out);

// HKDF-Expand-Label: HKDF-Expand(secret, HkdfLabel, length) where HkdfLabel
// is the length (u16 big-endian), the label prefixed by "tls13 " (with a
// one-byte length), and the context (with a one-byte length). `sha384`
// selects SHA-384 instead of SHA-256.
SecretBytes hkdf_expand_label(bool sha384, ByteSpan secret, std::string_view label,
                              ByteSpan context, std::size_t length);

// The HKDF-SHA256 pseudorandom key, ready for any number of expansions.
class HkdfSha256 {
 public:
  explicit HkdfSha256(SecretBytes prk) : prk_(std::move(prk)) {}
  ByteSpan prk() const { return prk_.span(); }

 private:
  SecretBytes prk_;
};

// HKDF-Extract with SHA-256; an absent salt is 32 zero bytes.
HkdfSha256 hkdf_extract_sha256(std::optional<ByteSpan> salt, ByteSpan ikm);
// HKDF-Expand with SHA-256 into `out` (at most 8160 bytes).
void hkdf_expand_sha256(const HkdfSha256& state, ByteSpan info, MutableByteSpan out);

}  // namespace velt::crypto
