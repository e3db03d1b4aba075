/*
 * Derives TLS 1.3 secrets and record keys, then seals and opens records with them. A cipher suite
 * number selects the AEAD, key length and hash; a traffic secret is expanded into a key and IV
 * held in a RecordProtection; record_nonce mixes the IV with a sequence number to give each record
 * its nonce. Sequence numbers are not tracked here: the caller passes in the nonce and the
 * additional data, and both must be the same for sealing and opening.
 */
#include "velt/veil/key_schedule.hpp"

#include <cstring>

#include "velt/crypto/hkdf.hpp"

namespace velt::veil {
namespace {

crypto::HashAlg hash_of(bool sha384) {
  return sha384 ? crypto::HashAlg::Sha384 : crypto::HashAlg::Sha256;
}

}  // namespace

std::optional<CipherSuiteParams> cipher_suite_params(std::uint16_t suite) {
  // The last field selects SHA-384 over SHA-256 and must match the suite, because the key and IV
  // expansion depends on it.
  switch (suite) {
    case kTlsAes128GcmSha256: return CipherSuiteParams{suite, crypto::AeadAlg::Aes128Gcm, 16, false};
    case kTlsAes256GcmSha384: return CipherSuiteParams{suite, crypto::AeadAlg::Aes256Gcm, 32, true};
    case kTlsChaCha20Poly1305Sha256:
      return CipherSuiteParams{suite, crypto::AeadAlg::ChaCha20Poly1305, 32, false};
    default: return std::nullopt;
  }
}

SecretBytes hkdf_extract_suite(bool sha384, ByteSpan salt, ByteSpan ikm) {
  return crypto::hkdf_extract(hash_of(sha384), salt, ikm);
}

SecretBytes derive_secret(bool sha384, ByteSpan secret, std::string_view label,
                          ByteSpan transcript_hash) {
  // The output is as long as the hash: 48 bytes for SHA-384, 32 for SHA-256. The transcript
  // argument must already be a digest, not the raw messages.
  return crypto::hkdf_expand_label(sha384, secret, label, transcript_hash, sha384 ? 48 : 32);
}

Bytes transcript_digest(bool sha384, ByteSpan messages) {
  return crypto::digest(hash_of(sha384), messages);
}

SecretBytes finished_mac(bool sha384, ByteSpan key, ByteSpan message) {
  return crypto::hmac(hash_of(sha384), key, message);
}

SecretBytes tls_exporter(bool sha384, ByteSpan exporter_master_secret, std::string_view label,
                         ByteSpan context, std::size_t length) {
  // The exporter works in two stages. The label is first bound with the hash of an empty
  // transcript, then the hash of the context is bound under "exporter". An empty context is still
  // hashed, not left out.
  const Bytes empty_hash = transcript_digest(sha384, {});
  SecretBytes per_label = derive_secret(sha384, exporter_master_secret, label, empty_hash);
  const Bytes context_hash = transcript_digest(sha384, context);
  return crypto::hkdf_expand_label(sha384, per_label.span(), "exporter", context_hash, length);
}

base::Result<RecordProtection, ShadeTlsError> derive_traffic_keys(ByteSpan traffic_secret,
                                                                  std::uint16_t suite) {
  const auto params = cipher_suite_params(suite);
  if (!params) return base::err(ShadeTlsError::unsupported_cipher_suite(suite));
  // Key and IV come from the same secret and differ through their labels, both with an empty
  // context.
  SecretBytes key =
      crypto::hkdf_expand_label(params->sha384, traffic_secret, "key", {}, params->key_len);
  SecretBytes iv_bytes =
      crypto::hkdf_expand_label(params->sha384, traffic_secret, "iv", {}, kRecordIvLen);
  std::array<std::uint8_t, kRecordIvLen> iv{};
  std::memcpy(iv.data(), iv_bytes.data(), kRecordIvLen);
  auto cipher = crypto::AeadCipher::create(params->aead, key.span());
  // The key length comes from the suite table, so a failure here is a programming error and not
  // something the peer caused.
  if (!cipher) crypto::crypto_precondition_failed("valid traffic key length");
  // The cipher was created from key.span() above, so the key can be moved only now.
  RecordProtection rp(std::move(key), iv, params->aead, std::move(cipher).value());
  // A plain array is not wiped when it goes out of scope, so this copy is cleared by hand, after
  // rp has been built from it.
  base::secure_zero(iv.data(), iv.size());
  return rp;
}

std::array<std::uint8_t, kRecordIvLen> record_nonce(const std::array<std::uint8_t, kRecordIvLen>& iv,
                                                    std::uint64_t seq) {
  std::array<std::uint8_t, kRecordIvLen> nonce = iv;
  for (int i = 0; i < 8; ++i) {
    // The sequence number is XORed into the last eight bytes, most significant byte first: 0x0102
    // changes the final byte by 0x02 and the one before it by 0x01. Under one IV, different
    // numbers give different nonces.
    nonce[kRecordIvLen - 1 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
  }
  return nonce;
}

std::array<std::uint8_t, 5> application_record_header(std::size_t sealed_len) {
  // The length covers ciphertext and tag, high byte first: 0x0123 becomes 0x01, 0x23. The field
  // has 16 bits, so sealed_len must not exceed 65535.
  return {0x17, 0x03, 0x03, static_cast<std::uint8_t>(sealed_len >> 8),
          static_cast<std::uint8_t>(sealed_len)};
}

void seal_tls_record_into(RecordProtection& keys, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext,
                          MutableByteSpan out) {
  keys.cipher.seal(nonce, aad, plaintext, out);
}

void seal_tls_record_into(RecordProtection& keys, ByteSpan nonce, ByteSpan aad, std::span<const ByteSpan> pieces,
                          MutableByteSpan out) {
  keys.cipher.seal_pieces(nonce, aad, pieces, out);
}

Bytes seal_tls_record(RecordProtection& keys, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext) {
  Bytes out(plaintext.size() + kRecordTagLen);
  seal_tls_record_into(keys, nonce, aad, plaintext, out);
  return out;
}

base::Result<std::size_t, ShadeTlsError> open_tls_record_into(RecordProtection& keys, ByteSpan nonce, ByteSpan aad,
                                                              ByteSpan sealed, MutableByteSpan out) {
  // Anything shorter than a tag cannot be valid, and the subtraction below would wrap. The caller
  // sees the same error as for a failed tag check.
  if (sealed.size() < kRecordTagLen) return base::err(ShadeTlsError::aead_decrypt_failed());
  const std::size_t n = sealed.size() - kRecordTagLen;
  // A short output buffer is the caller's mistake, so it goes to the precondition handler instead
  // of being returned as a record error. A larger buffer is fine; only its first n bytes are
  // passed on.
  if (out.size() < n) crypto::crypto_precondition_failed("room for the opened record");
  if (!keys.cipher.open(nonce, aad, sealed, out.first(n))) {
    return base::err(ShadeTlsError::aead_decrypt_failed());
  }
  return n;
}

base::Result<std::size_t, ShadeTlsError> open_tls_record_in_place(RecordProtection& keys,
                                                                  ByteSpan nonce, ByteSpan aad,
                                                                  MutableByteSpan sealed) {
  // Input and output are the same buffer. On success the plaintext is the first n bytes, n being
  // the returned count, and the last kRecordTagLen bytes are not part of it.
  return open_tls_record_into(keys, nonce, aad, sealed, sealed);
}

base::Result<Bytes, ShadeTlsError> open_tls_record(RecordProtection& keys, ByteSpan nonce,
                                                   ByteSpan aad, ByteSpan sealed) {
  // Checked here as well because the buffer size is computed before open_tls_record_into can make
  // its own check.
  if (sealed.size() < kRecordTagLen) return base::err(ShadeTlsError::aead_decrypt_failed());
  Bytes out(sealed.size() - kRecordTagLen);
  auto opened = open_tls_record_into(keys, nonce, aad, sealed, out);
  if (!opened) return base::err(std::move(opened).error());
  return out;
}

}  // namespace velt::veil
