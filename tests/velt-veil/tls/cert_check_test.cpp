/*
 * Tests the two certificate checks of a TLS 1.3 client: whether a chain leads to a trusted root
 * and fits the requested name, and whether the server's CertificateVerify signature matches the
 * certificate and transcript. Chain cases load DER fixtures and run at a fixed time, so their
 * results do not depend on the date. Signature cases load the private keys beside those fixtures,
 * sign as a server would, then alter one input at a time. Failures are mostly compared by their
 * full text, so rewording a message in the checker breaks these tests.
 */
#include "velt/veil/cert_check.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tls/builtin_roots.hpp"

namespace velt::veil {
namespace {

using base::Bytes;

// Reads a whole file from the source tree as raw bytes. A missing file is recorded as a failure
// but does not stop the test, because fatal assertions cannot be used in a function that returns a
// value.
Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(VELT_SOURCE_DIR "/tests/velt-veil/certs/") + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// 2026-06-01, inside the fixtures' validity (2025 to 2125).
constexpr std::int64_t kNow = 1780272000;

// Folds the result into one string, "ok" or the error text, so that a table row can state either
// outcome.
std::string check(std::string_view name, const std::vector<Bytes>& chain,
                  const std::optional<std::vector<Bytes>>& trusted, std::int64_t at = kNow) {
  auto r = verify_certificate_chain_at(name, chain, trusted, at);
  return r.ok() ? "ok" : r.error().display();
}

TEST(CertCheck, TrustedListTable) {
  const Bytes ca = fixture("ca.der"), leaf = fixture("leaf.der"), inter = fixture("inter.der"),
              leaf_inter = fixture("leaf_inter.der"), wrong = fixture("wrong_name.der"),
              other_ca = fixture("other_ca.der"), other_leaf = fixture("other_leaf.der"),
              expired = fixture("expired.der"), cn_only = fixture("cn_only.der");
  const std::vector<Bytes> trust_ca = {ca};
  struct Case {
    const char* name;
    std::string server_name;
    std::vector<Bytes> chain;
    // No value and an empty list mean different things: no value selects the built-in roots, while
    // an empty list trusts nothing at all.
    std::optional<std::vector<Bytes>> trusted;
    std::string expected;
  };
  // Row order does not matter, but the order of checks shows in the last row. That leaf is both
  // untrusted and wrongly named, and the trust error is the one reported. Trusted certificates are
  // counted from 1 in messages, so the second list entry is called certificate 2.
  const Case cases[] = {
      {"leaf under the test CA", "test.local", {leaf}, trust_ca, "ok"},
      {"leaf by IP address", "127.0.0.1", {leaf}, trust_ca, "ok"},
      {"chain through an intermediate", "test.local", {leaf_inter, inter}, trust_ca, "ok"},
      {"intermediate missing", "test.local", {leaf_inter}, trust_ca,
       "certificate verification failed: unable to get local issuer certificate"},
      {"pinned leaf as its own anchor", "test.local", {leaf}, std::vector<Bytes>{leaf}, "ok"},
      {"wrong name", "test.local", {wrong}, trust_ca,
       "certificate verification failed: hostname mismatch"},
      {"good leaf, other name asked", "other.local", {leaf}, trust_ca,
       "certificate verification failed: hostname mismatch"},
      {"other IP asked", "127.0.0.2", {leaf}, trust_ca,
       "certificate verification failed: IP address mismatch"},
      {"other CA", "test.local", {other_leaf}, trust_ca,
       "certificate verification failed: unable to get local issuer certificate"},
      {"expired leaf", "test.local", {expired}, trust_ca,
       "certificate verification failed: certificate has expired"},
      {"name only in the subject CN", "test.local", {cn_only}, trust_ca,
       "certificate verification failed: hostname mismatch"},
      {"empty trusted list trusts nothing", "test.local", {leaf}, std::vector<Bytes>{},
       "certificate verification failed: unable to get local issuer certificate"},
      {"second trusted entry not DER", "test.local", {leaf},
       std::vector<Bytes>{ca, Bytes{0x30, 0x03, 0x01, 0x02}},
       "certificate verification failed: trusted certificate 2 is not valid DER: "},
      {"empty chain", "test.local", {}, trust_ca,
       "certificate verification failed: server sent empty certificate chain"},
      {"garbage leaf", "test.local", {Bytes{1, 2, 3}}, trust_ca,
       "certificate verification failed: server certificate is not valid DER"},
      {"built-in roots do not know the test CA", "test.local", {leaf}, std::nullopt,
       "certificate verification failed: unable to get local issuer certificate"},
      {"built-in roots, wrong name", "other.local", {leaf}, std::nullopt,
       "certificate verification failed: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = check(c.server_name, c.chain, c.trusted);
    // A trailing space marks an expected text that is only a prefix, used where the parser adds
    // its own detail. Every row needs a non-empty text, as back() requires one.
    if (c.expected.back() == ' ') {
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
  // Leaf under the test CA before its start date.
  EXPECT_EQ(check("test.local", {leaf}, trust_ca, 1700000000),
            "certificate verification failed: certificate is not yet valid");
  // The real clock works too (the fixtures are valid until 2125).
  EXPECT_TRUE(verify_certificate_chain("test.local", {leaf}, trust_ca).ok());
}

TEST(CertCheck, BuiltinRootsAllParse) {
  // The equality below would also hold for an empty list, so a lower bound is needed to notice
  // lost roots.
  EXPECT_GT(kBuiltinRoots.size(), 100u);
  EXPECT_EQ(builtin_root_count(), kBuiltinRoots.size()) << "every embedded root parses";
}

// Signs the CertificateVerify content as a server would.
Bytes sign_cv(const std::string& key_file, std::uint16_t scheme, const Bytes& hash) {
  FILE* f = std::fopen((std::string(VELT_SOURCE_DIR "/tests/velt-veil/certs/") + key_file).c_str(), "r");
  EXPECT_NE(f, nullptr);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  // TLS 1.3 signs 64 spaces, a context string, one zero byte and the transcript hash. With a
  // 32-byte hash that makes 64 + 33 + 1 + 32 = 130 bytes. The verifier must build the same content
  // or no signature matches.
  Bytes content(64, 0x20);
  const std::string ctx = "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), ctx.begin(), ctx.end());
  content.push_back(0);
  content.insert(content.end(), hash.begin(), hash.end());
  // The digest follows the signature scheme, not the length of the transcript hash: 0x0806 signs
  // with SHA-512 even over a 32-byte hash.
  const EVP_MD* md = (scheme == 0x0503 || scheme == 0x0805) ? EVP_sha384()
                     : scheme == 0x0806                     ? EVP_sha512()
                                                            : EVP_sha256();
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  // This pointer is filled in by the init call and belongs to the digest context, so it is not
  // freed separately.
  EVP_PKEY_CTX* p = nullptr;
  EXPECT_EQ(EVP_DigestSignInit(m, &p, md, nullptr, key), 1);
  // The high byte 0x08 covers 0x0804, 0x0805 and 0x0806, the RSA-PSS schemes, for which TLS 1.3
  // fixes the salt length to the digest length. ECDSA schemes take no padding setting.
  if ((scheme & 0xff00) == 0x0800) {
    EVP_PKEY_CTX_set_rsa_padding(p, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(p, RSA_PSS_SALTLEN_DIGEST);
  } else if (scheme == 0x0401) {
    EVP_PKEY_CTX_set_rsa_padding(p, RSA_PKCS1_PADDING);
  }
  std::size_t len = 0;
  // A null output buffer only asks for the largest possible size. The second call writes the real
  // length, which can be smaller for ECDSA, hence the resize afterwards.
  EVP_DigestSign(m, nullptr, &len, content.data(), content.size());
  Bytes sig(len);
  EXPECT_EQ(EVP_DigestSign(m, sig.data(), &len, content.data(), content.size()), 1);
  sig.resize(len);
  EVP_MD_CTX_free(m);
  EVP_PKEY_free(key);
  return sig;
}

TEST(CertificateVerify, SchemesAndFailures) {
  const Bytes hash32(32, 0xab), hash48(48, 0xcd);
  const Bytes ec = fixture("leaf.der"), p384 = fixture("p384_leaf.der"), rsa = fixture("rsa_leaf.der");
  struct Good {
    std::uint16_t scheme;
    const Bytes* cert;
    const char* key;
    const Bytes* hash;
  };
  // The certificate and hash are held by pointer to the locals above. The RSA key appears with
  // three schemes, which shows that one key may sign under several digests.
  const Good good[] = {
      {0x0403, &ec, "leaf.key", &hash32},       {0x0503, &p384, "p384_leaf.key", &hash48},
      {0x0804, &rsa, "rsa_leaf.key", &hash32},  {0x0805, &rsa, "rsa_leaf.key", &hash48},
      {0x0806, &rsa, "rsa_leaf.key", &hash32},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.scheme);
    Bytes sig = sign_cv(g.key, g.scheme, *g.hash);
    EXPECT_TRUE(verify_certificate_verify(*g.cert, g.scheme, sig, *g.hash).ok());
    // Another transcript, a flipped signature byte: rejected.
    Bytes other_hash = *g.hash;
    // One changed bit in the hash stands for a different handshake; the signature itself is still
    // intact.
    other_hash[0] ^= 1;
    auto r = verify_certificate_verify(*g.cert, g.scheme, sig, other_hash);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "certificate verification failed: CertificateVerify signature does not verify");
    // Only the refusal is checked here, not its text, since a changed byte may break either the
    // encoding of the signature or its value.
    sig[sig.size() / 2] ^= 0x40;
    EXPECT_FALSE(verify_certificate_verify(*g.cert, g.scheme, sig, *g.hash).ok());
  }

  // A scheme that does not fit the key, or that TLS 1.3 does not allow here.
  const Bytes ec_sig = sign_cv("leaf.key", 0x0403, hash32);
  // The signature is genuine for 0x0403. Claiming 0x0503 must fail because that scheme does not
  // fit this certificate's key.
  auto mismatch = verify_certificate_verify(ec, 0x0503, ec_sig, hash32);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().display(),
            "certificate verification failed: CertificateVerify signature scheme 0x0503 does not "
            "match the certificate key");
  EXPECT_FALSE(verify_certificate_verify(rsa, 0x0403, ec_sig, hash32).ok());
  // A correctly made PKCS#1 v1.5 signature, so the refusal rests on the scheme alone. TLS 1.3 does
  // not permit this padding in CertificateVerify.
  const Bytes pkcs1 = sign_cv("rsa_leaf.key", 0x0401, hash32);
  auto forbidden = verify_certificate_verify(rsa, 0x0401, pkcs1, hash32);
  ASSERT_FALSE(forbidden.ok());
  EXPECT_EQ(forbidden.error().display(),
            "certificate verification failed: CertificateVerify uses signature scheme 0x0401, "
            "which was not offered");
  EXPECT_FALSE(verify_certificate_verify(rsa, 0x0201, pkcs1, hash32).ok());
  EXPECT_FALSE(verify_certificate_verify(Bytes{1, 2}, 0x0403, ec_sig, hash32).ok());
}

}  // namespace
}  // namespace velt::veil
