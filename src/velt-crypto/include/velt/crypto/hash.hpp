#pragma once
// Hashes, extendable-output functions and HMAC over OpenSSL's libcrypto.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "velt/base/bytes.hpp"
#include "velt/base/secret.hpp"

namespace velt::crypto {

using base::ByteSpan;
using base::Bytes;
using base::MutableByteSpan;
using base::SecretBytes;

enum class HashAlg : std::uint8_t { Sha256, Sha384 };

constexpr std::size_t hash_length(HashAlg alg) { return alg == HashAlg::Sha384 ? 48 : 32; }

// Message digest of `data` (32 or 48 bytes).
Bytes digest(HashAlg alg, ByteSpan data);
std::array<std::uint8_t, 32> sha256(ByteSpan data);
std::array<std::uint8_t, 64> sha3_512(ByteSpan data);
// SHAKE128 / SHAKE256 of `data`, `out.size()` bytes of output.
void shake128(ByteSpan data, MutableByteSpan out);
void shake256(ByteSpan data, MutableByteSpan out);

// HMAC of `message` under `key` (an empty key is the all-zero key). The
// result is kept in zeroing storage since it is often a key itself.
SecretBytes hmac(HashAlg alg, ByteSpan key, ByteSpan message);
// Same, into `out` (exactly hash_length(alg) bytes).
void hmac_into(HashAlg alg, ByteSpan key, ByteSpan message, MutableByteSpan out);

// Stops the process on a broken precondition of a crypto primitive (a
// programming error, never a peer's doing): prints `what` and aborts.
[[noreturn]] void crypto_precondition_failed(const char* what);

}  // namespace velt::crypto
