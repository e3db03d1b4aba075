/*
 * Checks HKDF, the TLS 1.3 label expansion and HMAC by comparing derived bytes with known answers.
 * The published HKDF vectors go through both the generic extract and expand calls and the stateful
 * SHA-256 ones, so the two paths are held to each other as well as to the table. The label
 * expansion has no table: openssl_tls13_expand derives the same bytes through EVP_KDF, and the two
 * results must agree. The limits on secret and output length are checked by letting the process
 * die and matching its text.
 */
#include "velt/crypto/hkdf.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include <string>
#include "test_bytes.hpp"

namespace velt::crypto {
namespace {

using velt::testing::hex;
// Digests are compared as lower-case hex so that a failed check prints them readably and the
// tables can hold plain strings.
std::string hex_of(ByteSpan b) { return base::to_hex(b); }

// The byte fields are hex text that the test decodes first. The length counts output bytes, so okm
// has twice as many digits: 42 bytes are 84 digits.
struct Rfc5869Case {
  const char* name;
  const char* ikm;
  const char* salt;
  const char* info;
  std::size_t length;
  const char* prk;
  const char* okm;
};

// RFC 5869 appendix A, the SHA-256 cases.
const Rfc5869Case kRfc5869[] = {
    {"basic", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
     "f0f1f2f3f4f5f6f7f8f9", 42,
     "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {"long inputs",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d"
     "2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
     "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d"
     "8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
     "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdd"
     "dedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     82, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
     "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e"
     "09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
    {"empty salt and info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
     "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
};

TEST(Hkdf, Rfc5869Sha256Vectors) {
  for (const auto& c : kRfc5869) {
    SCOPED_TRACE(c.name);
    const Bytes ikm = hex(c.ikm), salt = hex(c.salt), info = hex(c.info);
    // The salt comes before the input key here, the reverse of their order in the table. Both are
    // plain bytes, so swapping them would compile and fail at run time.
    SecretBytes prk = hkdf_extract(HashAlg::Sha256, salt, ikm);
    EXPECT_EQ(hex_of(prk.span()), c.prk);
    // The buffer's size is the requested output length. With 32-byte SHA-256 blocks, 42 bytes take
    // two blocks and 82 take three, so the block chaining and the cut last block are both
    // exercised.
    Bytes okm(c.length);
    hkdf_expand(HashAlg::Sha256, prk.span(), info, okm);
    EXPECT_EQ(hex_of(okm), c.okm);

    // The same through the stateful SHA-256 interface.
    HkdfSha256 state = hkdf_extract_sha256(ByteSpan(salt), ikm);
    // A separate zeroed buffer, so that leftovers of the first expansion cannot make the
    // comparison pass.
    Bytes okm2(c.length);
    hkdf_expand_sha256(state, info, okm2);
    EXPECT_EQ(okm2, okm);
  }
}

TEST(Hkdf, AbsentSaltIsThirtyTwoZeroBytes) {
  const Bytes ikm = hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const Bytes zeros(32, 0);
  const Bytes other_salt(32, 1);
  EXPECT_EQ(hex_of(hkdf_extract_sha256(std::nullopt, ikm).prk()),
            hex_of(hkdf_extract_sha256(ByteSpan(zeros), ikm).prk()));
  // Without a salt that gives a different key, code that ignored its salt altogether would pass
  // the comparison above.
  EXPECT_NE(hex_of(hkdf_extract_sha256(std::nullopt, ikm).prk()),
            hex_of(hkdf_extract_sha256(ByteSpan(other_salt), ikm).prk()));
  // RFC 5869 case 3 has an empty salt, which HMAC pads to the same zero key.
  EXPECT_EQ(hex_of(hkdf_extract_sha256(std::nullopt, ikm).prk()), kRfc5869[2].prk);
}

// OpenSSL's own TLS 1.3 KDF in expand mode, as an independent oracle.
Bytes openssl_tls13_expand(bool sha384, ByteSpan secret, std::string label, ByteSpan context,
                           std::size_t length) {
  // The KDF and its context belong to this function and are released after the derivation.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The secret is already a pseudorandom key, so the extract step has to be left out or the output
  // would differ.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  // The parameter array holds pointers into these locals, not copies, so they have to live until
  // the derive call returns.
  std::string digest = sha384 ? "SHA384" : "SHA256";
  // The trailing space is part of the TLS 1.3 prefix. The label "key" is thus hashed as the nine
  // bytes "tls13 key".
  std::string prefix = "tls13 ";
  // This byte just lends its address; the size passed with it stays 0.
  std::uint8_t empty = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, prefix.data(), prefix.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, label.data(), label.size()),
      // OpenSSL refuses a null pointer even for an empty context.
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_DATA, context.empty() ? &empty : const_cast<std::uint8_t*>(context.data()),
          context.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(length);
  const int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  // The queued OpenSSL errors are printed before the check fails, so the log also says why.
  if (rc != 1) ERR_print_errors_fp(stderr);
  // An ASSERT would not compile in a function that returns a value, so the caller's comparison
  // still runs after a failure here.
  EXPECT_EQ(rc, 1);
  return out;
}

TEST(HkdfExpandLabel, MatchesOpenSslTls13Kdf) {
  struct Case {
    bool sha384;
    const char* label;
    std::size_t context_len;
    std::size_t length;
  };
  // The lengths fall below, on and above one hash block: 12 bytes are part of a block, 48 are one
  // SHA-384 block, 100 take four SHA-256 blocks (96 + 4) and 200 take five SHA-384 blocks (192 +
  // 8).
  const Case cases[] = {
      {false, "key", 0, 16},          {false, "iv", 0, 12},
      {true, "key", 0, 32},           {true, "iv", 0, 12},
      {false, "c hs traffic", 32, 32}, {true, "s ap traffic", 48, 48},
      {false, "derived", 32, 32},      {true, "finished", 0, 48},
      {false, "exp master", 32, 100},  {true, "exporter", 48, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (c.sha384 ? " sha384 " : " sha256 ") +
                 std::to_string(c.length));
    Bytes secret(c.sha384 ? 48 : 32);
    // Every byte of the secret differs, so a shortened or reordered secret changes the result. The
    // values wrap at 256: i = 36 gives 253 and i = 37 gives 4.
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Bytes context(c.context_len);
    for (std::size_t i = 0; i < context.size(); ++i) context[i] = static_cast<std::uint8_t>(0xa0 ^ i);
    SecretBytes ours = hkdf_expand_label(c.sha384, secret, c.label, context, c.length);
    EXPECT_EQ(hex_of(ours.span()),
              hex_of(openssl_tls13_expand(c.sha384, secret, c.label, context, c.length)));
  }
}

TEST(HkdfExpandLabelDeathTest, BrokenPreconditionsStopWithTheirTexts) {
  // One byte less than the SHA-256 output, the shortest miss. EXPECT_DEATH runs the call in a
  // child process, so the test goes on afterwards.
  const Bytes short_secret(31, 1);
  EXPECT_DEATH((void)hkdf_expand_label(false, short_secret, "key", {}, 16), "valid PRK length");
  const Bytes secret(32, 1);
  // The SHA-256 limit is 255 * 32 = 8160 bytes, so this asks for one too many.
  EXPECT_DEATH((void)hkdf_expand_label(false, secret, "key", {}, 8161), "valid expand length");
  const Bytes secret48(48, 1);
  // 255 hash lengths is the most that may be asked.
  EXPECT_EQ(hkdf_expand_label(true, secret48, "key", {}, 12240).size(), 12240u);
}

TEST(Hmac, Rfc4231Case2) {
  // The key is shorter than the block of either hash, so HMAC fills it up with zeros. One key and
  // message serve both hash sizes.
  const std::string key = "Jefe";
  const std::string msg = "what do ya want for nothing?";
  EXPECT_EQ(hex_of(hmac(HashAlg::Sha256, base::as_bytes(key), base::as_bytes(msg)).span()),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex_of(hmac(HashAlg::Sha384, base::as_bytes(key), base::as_bytes(msg)).span()),
            "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
            "8e2240ca5e69e2c78b3239ecfab21649");
}

}  // namespace
}  // namespace velt::crypto
