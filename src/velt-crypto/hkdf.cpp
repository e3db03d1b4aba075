/*
 * Builds HKDF on hmac and hmac_into. Extraction is a single HMAC keyed by the salt; expansion
 * chains HMAC blocks until the output is full, and hkdf_expand_label only serialises its length,
 * label and context before expanding. The SHA-256 pair carries the extracted key in an HkdfSha256
 * between its two steps.
 */
#include "velt/crypto/hkdf.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace velt::crypto {

SecretBytes hkdf_extract(HashAlg alg, ByteSpan salt, ByteSpan ikm) {
  return hmac(alg, salt, ikm);
}

void hkdf_expand(HashAlg alg, ByteSpan prk, ByteSpan info, MutableByteSpan out) {
  const std::size_t hash_len = hash_length(alg);
  if (prk.size() < hash_len) crypto_precondition_failed("valid PRK length");
  // The block counter is one byte and starts at 1, which allows 255 blocks: 8160 bytes for
  // SHA-256, 12240 for SHA-384.
  if (out.size() > 255 * hash_len) crypto_precondition_failed("valid expand length");

  // T(i) = HMAC(PRK, T(i-1) || info || i); the input buffer is reused.
  SecretBytes input(hash_len + info.size() + 1);
  std::array<std::uint8_t, 48> block{};
  // Zero in the first round because T(0) is empty: that input is just info and the counter. Later
  // rounds put a full previous block in front.
  std::size_t prev_len = 0;
  std::size_t done = 0;
  for (unsigned counter = 1; done < out.size(); ++counter) {
    std::memcpy(input.data(), block.data(), prev_len);
    if (!info.empty()) std::memcpy(input.data() + prev_len, info.data(), info.size());
    input[prev_len + info.size()] = static_cast<std::uint8_t>(counter);
    hmac_into(alg, prk, input.span().first(prev_len + info.size() + 1),
              std::span(block).first(hash_len));
    prev_len = hash_len;
    // The last block may be cut: 42 bytes with SHA-256 take 32 from the first block and 10 from
    // the second.
    const std::size_t n = std::min(hash_len, out.size() - done);
    std::memcpy(out.data() + done, block.data(), n);
    done += n;
  }
  base::secure_zero(block.data(), block.size());
}

SecretBytes hkdf_expand_label(bool sha384, ByteSpan secret, std::string_view label,
                              ByteSpan context, std::size_t length) {
  static constexpr std::string_view kPrefix = "tls13 ";
  // Each length must fit its field. The prefix takes 6 bytes of the label's 255, leaving 249 for
  // `label` itself.
  if (kPrefix.size() + label.size() > 255 || context.size() > 255 || length > 0xffff) {
    crypto_precondition_failed("valid HKDF label");
  }
  Bytes info;
  info.reserve(2 + 1 + kPrefix.size() + label.size() + 1 + context.size());
  // For label "key", an empty context and length 16, info becomes 00 10, 09, "tls13 key", 00.
  info.push_back(static_cast<std::uint8_t>(length >> 8));
  info.push_back(static_cast<std::uint8_t>(length));
  info.push_back(static_cast<std::uint8_t>(kPrefix.size() + label.size()));
  info.insert(info.end(), kPrefix.begin(), kPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(static_cast<std::uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  SecretBytes out(length);
  hkdf_expand(sha384 ? HashAlg::Sha384 : HashAlg::Sha256, secret, info, out.span());
  return out;
}

HkdfSha256 hkdf_extract_sha256(std::optional<ByteSpan> salt, ByteSpan ikm) {
  static constexpr std::array<std::uint8_t, 32> kZeroSalt{};
  return HkdfSha256(hkdf_extract(HashAlg::Sha256, salt ? *salt : ByteSpan(kZeroSalt), ikm));
}

void hkdf_expand_sha256(const HkdfSha256& state, ByteSpan info, MutableByteSpan out) {
  hkdf_expand(HashAlg::Sha256, state.prk(), info, out);
}

}  // namespace velt::crypto
