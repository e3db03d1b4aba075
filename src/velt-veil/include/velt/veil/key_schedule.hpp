#pragma once
// The TLS 1.3 key-schedule primitives of the camouflaged connection (RFC 8446
// section 7) and the protection of one record: traffic keys per direction,
// nonce and additional data, sealing and opening.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "velt/base/bytes.hpp"
#include "velt/base/result.hpp"
#include "velt/base/secret.hpp"
#include "velt/crypto/aead.hpp"
#include "velt/veil/shade_tls_error.hpp"

namespace velt::veil {

using base::ByteSpan;
using base::Bytes;
using base::MutableByteSpan;
using base::SecretBytes;

inline constexpr std::uint16_t kTlsAes128GcmSha256 = 0x1301;
inline constexpr std::uint16_t kTlsAes256GcmSha384 = 0x1302;
inline constexpr std::uint16_t kTlsChaCha20Poly1305Sha256 = 0x1303;

inline constexpr std::size_t kRecordIvLen = 12;
inline constexpr std::size_t kRecordTagLen = 16;

struct CipherSuiteParams {
  std::uint16_t suite;
  crypto::AeadAlg aead;
  std::size_t key_len;
  bool sha384;  // the key-schedule hash: SHA-384 for 0x1302, else SHA-256
  std::size_t hash_len() const { return sha384 ? 48 : 32; }
};

// The parameters of one of the three accepted suites, or nothing.
std::optional<CipherSuiteParams> cipher_suite_params(std::uint16_t suite);

// HKDF-Extract with the suite hash; an empty salt is the all-zero HMAC key.
SecretBytes hkdf_extract_suite(bool sha384, ByteSpan salt, ByteSpan ikm);
// Derive-Secret: HKDF-Expand-Label(secret, label, transcript_hash, hash length).
SecretBytes derive_secret(bool sha384, ByteSpan secret, std::string_view label,
                          ByteSpan transcript_hash);
// SHA-384 (48 bytes) or SHA-256 (32 bytes) of the concatenated messages.
Bytes transcript_digest(bool sha384, ByteSpan messages);
// HMAC-SHA384 or HMAC-SHA256 of `message` under `key`.
SecretBytes finished_mac(bool sha384, ByteSpan key, ByteSpan message);
// The exporter value of RFC 8446 section 7.5:
// HKDF-Expand-Label(Derive-Secret(exporter_master, label, Hash("")),
//                   "exporter", Hash(context), length).
SecretBytes tls_exporter(bool sha384, ByteSpan exporter_master_secret, std::string_view label,
                         ByteSpan context, std::size_t length);

// The keys of one direction of one connection. Owned by the connection, never
// shared; the key and IV are zeroed when released (the AEAD contexts
// cleanse their key schedules as they are freed).
struct RecordProtection {
  SecretBytes key;                               // 16 or 32 bytes
  std::array<std::uint8_t, kRecordIvLen> iv{};   // the static write IV
  crypto::AeadAlg aead = crypto::AeadAlg::Aes128Gcm;
  crypto::AeadCipher cipher;                     // contexts reused for every record

  RecordProtection(SecretBytes k, std::array<std::uint8_t, kRecordIvLen> v, crypto::AeadAlg a,
                   crypto::AeadCipher c)
      : key(std::move(k)), iv(v), aead(a), cipher(std::move(c)) {}
  RecordProtection(RecordProtection&&) noexcept = default;
  RecordProtection& operator=(RecordProtection&&) noexcept = default;
  ~RecordProtection() { base::secure_zero(iv.data(), iv.size()); }
};

// key = HKDF-Expand-Label(S, "key", "", key length), iv = ... "iv" ... 12.
// `UnsupportedCipherSuite` for any suite but 0x1301, 0x1302, 0x1303.
base::Result<RecordProtection, ShadeTlsError> derive_traffic_keys(ByteSpan traffic_secret,
                                                                  std::uint16_t suite);

// The IV with its last 8 bytes XORed with the big-endian sequence number.
std::array<std::uint8_t, kRecordIvLen> record_nonce(const std::array<std::uint8_t, kRecordIvLen>& iv,
                                                    std::uint64_t seq);

// 17 03 03 and the 16-bit big-endian length of ciphertext plus tag.
std::array<std::uint8_t, 5> application_record_header(std::size_t sealed_len);

// Ciphertext followed by the 16-byte tag (plaintext length + 16 bytes).
Bytes seal_tls_record(RecordProtection& keys, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext);
// The same into `out` (plaintext length + 16 bytes; may start at `plaintext`).
void seal_tls_record_into(RecordProtection& keys, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext,
                          MutableByteSpan out);
// The same with the plaintext in pieces, none of them overlapping `out`.
void seal_tls_record_into(RecordProtection& keys, ByteSpan nonce, ByteSpan aad, std::span<const ByteSpan> pieces,
                          MutableByteSpan out);

// The plaintext, or `AeadDecryptFailed` (input shorter than the tag, or a
// tag that does not verify; no plaintext is released then).
base::Result<Bytes, ShadeTlsError> open_tls_record(RecordProtection& keys, ByteSpan nonce,
                                                   ByteSpan aad, ByteSpan sealed);
// Opens `sealed` into `out`, which has room for its (size - 16) bytes of
// plaintext and either starts where `sealed` does or does not overlap it;
// returns the plaintext's length. `out` holds nothing to use on failure.
base::Result<std::size_t, ShadeTlsError> open_tls_record_into(RecordProtection& keys, ByteSpan nonce, ByteSpan aad,
                                                              ByteSpan sealed, MutableByteSpan out);
// Opens in place: on success the first (size - 16) bytes of `sealed` hold
// the plaintext and its length is returned.
base::Result<std::size_t, ShadeTlsError> open_tls_record_in_place(RecordProtection& keys,
                                                                  ByteSpan nonce, ByteSpan aad,
                                                                  MutableByteSpan sealed);

}  // namespace velt::veil
