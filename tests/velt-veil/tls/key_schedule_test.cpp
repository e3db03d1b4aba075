/*
 * Tests the TLS 1.3 key schedule, from the first extract step to record keys, nonces and sealed
 * records, along with the error texts of the layer. Published vectors fix the absolute values, and
 * other tests compare the helpers with the HKDF functions they build on. The flag passed first to
 * the hash-based helpers selects SHA-384 when true and SHA-256 when false. Secrets feed forward:
 * each extract takes its salt from the previous stage, traffic secrets become a key and IV, and
 * the IV combined with a sequence number gives the nonce of a record.
 */
#include "velt/veil/key_schedule.hpp"

#include "velt/crypto/hkdf.hpp"

#include <gtest/gtest.h>

#include <string>
#include "test_bytes.hpp"

namespace velt::veil {
namespace {

using velt::testing::hex;
std::string hx(ByteSpan b) { return base::to_hex(b); }
// Decodes and encodes again, so the expected text has the same form as the output of hx.
std::string clean(std::string_view h) { return hx(hex(h)); }

// RFC 8448 section 3 (simple 1-RTT handshake, TLS_AES_128_GCM_SHA256):
// the parts of the key schedule that do not need the transcript hashes.
TEST(KeySchedule, Rfc8448SimpleHandshakeSecrets) {
  const Bytes zeros(32, 0);
  // Without a pre-shared key the schedule starts from a zero-filled input as long as the hash,
  // with an empty salt.
  SecretBytes early = hkdf_extract_suite(false, {}, zeros);
  EXPECT_EQ(hx(early.span()),
            clean("33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a"));

  // The "derived" steps between stages use the hash of an empty transcript, not of the messages
  // seen so far.
  const Bytes empty_hash = transcript_digest(false, {});
  EXPECT_EQ(hx(empty_hash), clean("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  SecretBytes derived = derive_secret(false, early.span(), "derived", empty_hash);
  EXPECT_EQ(hx(derived.span()),
            clean("6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba"));

  const Bytes ecdhe = hex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d");
  // The shared secret enters here as input, with the derived value of the early stage as salt.
  // Swapping the two arguments would give a different handshake secret.
  SecretBytes handshake = hkdf_extract_suite(false, derived.span(), ecdhe);
  EXPECT_EQ(hx(handshake.span()),
            clean("1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac"));

  SecretBytes derived2 = derive_secret(false, handshake.span(), "derived", empty_hash);
  // No new secret is added at the last stage, so zeros take the place of the shared secret.
  SecretBytes master = hkdf_extract_suite(false, derived2.span(), zeros);
  EXPECT_EQ(hx(master.span()),
            clean("18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919"));
}

TEST(KeySchedule, Rfc8448TrafficKeys) {
  struct Case {
    const char* name;
    const char* secret;
    const char* key;
    const char* iv;
  };
  const Case cases[] = {
      {"server handshake", "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38",
       "3fce516009c21727d0f2e4e86ee403bc", "5d313eb2671276ee13000b30"},
      {"client handshake", "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21",
       "dbfaa693d1762c5b666af5d950258d01", "5bd3c71b836e0b76bb73265f"},
      {"server application", "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643",
       "9f02283b6c9c07efc26bb9f2ac92e356", "cf782b88dd83549aadf1e984"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Key and IV come from the traffic secret and suite alone. The transcript is already bound
    // into the secret, so no handshake messages are needed here.
    auto rp = derive_traffic_keys(hex(c.secret), kTlsAes128GcmSha256);
    ASSERT_TRUE(rp.ok());
    EXPECT_EQ(hx(rp->key.span()), c.key);
    EXPECT_EQ(hx(rp->iv), c.iv);
    EXPECT_EQ(rp->aead, crypto::AeadAlg::Aes128Gcm);
  }
}

TEST(KeySchedule, TrafficKeysPerSuite) {
  struct Case {
    std::uint16_t suite;
    std::size_t key_len;
    crypto::AeadAlg aead;
    bool sha384;
  };
  const Case cases[] = {
      {0x1301, 16, crypto::AeadAlg::Aes128Gcm, false},
      {0x1302, 32, crypto::AeadAlg::Aes256Gcm, true},
      {0x1303, 32, crypto::AeadAlg::ChaCha20Poly1305, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite);
    // The secret must be as long as the suite's hash output: 48 bytes for SHA-384, otherwise 32.
    const Bytes secret(c.sha384 ? 48 : 32, 0x42);
    auto rp = derive_traffic_keys(secret, c.suite);
    ASSERT_TRUE(rp.ok());
    EXPECT_EQ(rp->key.size(), c.key_len);
    EXPECT_EQ(rp->aead, c.aead);
    // The key is HKDF-Expand-Label over the suite's hash.
    EXPECT_EQ(hx(rp->key.span()),
              hx(crypto::hkdf_expand_label(c.sha384, secret, "key", {}, c.key_len).span()));
    EXPECT_EQ(hx(rp->iv), hx(crypto::hkdf_expand_label(c.sha384, secret, "iv", {}, 12).span()));
    ASSERT_TRUE(cipher_suite_params(c.suite).has_value());
    EXPECT_EQ(cipher_suite_params(c.suite)->sha384, c.sha384);

    // Nonces for sequence numbers 0, 1 and 2^32.
    const auto n0 = record_nonce(rp->iv, 0);
    // The nonce is the IV XORed with the sequence number, so number 0 leaves the IV as it is.
    EXPECT_EQ(n0, rp->iv);
    const auto n1 = record_nonce(rp->iv, 1);
    for (std::size_t i = 0; i < 12; ++i) {
      // The number is right-aligned and big-endian in the 12 bytes, so 1 changes only the last
      // byte.
      EXPECT_EQ(n1[i], i == 11 ? (rp->iv[i] ^ 1) : rp->iv[i]) << i;
    }
    const auto n32 = record_nonce(rp->iv, std::uint64_t{1} << 32);
    for (std::size_t i = 0; i < 12; ++i) {
      // As eight bytes, 2^32 is 00 00 00 01 00 00 00 00 and covers bytes 4 to 11, which puts its
      // single bit in byte 7.
      EXPECT_EQ(n32[i], i == 7 ? (rp->iv[i] ^ 1) : rp->iv[i]) << i;
    }
    const auto nmax = record_nonce(rp->iv, UINT64_MAX);
    // The sequence number has 8 bytes, so even its largest value leaves the first four bytes of
    // the IV untouched.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(nmax[i], rp->iv[i]);
    for (std::size_t i = 4; i < 12; ++i) EXPECT_EQ(nmax[i], rp->iv[i] ^ 0xff);
  }
}

TEST(KeySchedule, UnsupportedSuites) {
  // 0x1300 and 0x1304 sit just outside the supported range 0x1301 to 0x1303. The error must carry
  // the refused code.
  for (std::uint16_t suite : {0x1304, 0x1300, 0x0000, 0xC02F, 0x11EC}) {
    auto rp = derive_traffic_keys(Bytes(32, 1), suite);
    ASSERT_FALSE(rp.ok());
    EXPECT_EQ(rp.error().kind(), ShadeTlsError::Kind::UnsupportedCipherSuite);
    EXPECT_EQ(rp.error().code(), suite);
  }
  EXPECT_EQ(derive_traffic_keys(Bytes(32, 1), 0x1304).error().display(),
            "unsupported cipher suite 0x1304");
}

TEST(KeySchedule, FinishedMacAndTranscript) {
  // HMAC-SHA256 and SHA-384 lengths and RFC 4231 case 2 through finished_mac.
  const std::string key = "Jefe", msg = "what do ya want for nothing?";
  // The result equals the plain HMAC vector, so finished_mac uses the key as given. Callers must
  // derive the finished key beforehand.
  EXPECT_EQ(hx(finished_mac(false, base::as_bytes(key), base::as_bytes(msg)).span()),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(finished_mac(true, base::as_bytes(key), base::as_bytes(msg)).size(), 48u);
  EXPECT_EQ(hx(transcript_digest(true, base::as_bytes(std::string("abc")))),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
            "8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(derive_secret(true, Bytes(48, 1), "derived", Bytes(48, 0)).size(), 48u);
  EXPECT_EQ(derive_secret(false, Bytes(32, 1), "derived", Bytes(32, 0)).size(), 32u);
}

TEST(KeySchedule, ExporterFollowsTheTwoStepDerivation) {
  const Bytes ems(32, 7);
  const std::string label = "EXPORTER-test";
  const Bytes context = {1, 2, 3};
  SecretBytes v = tls_exporter(false, ems, label, context, 32);
  // Step one binds the label with an empty transcript hash; step two expands under "exporter" with
  // the hash of the context. An empty context is also hashed and gives another value.
  SecretBytes inner = derive_secret(false, ems, label, transcript_digest(false, {}));
  SecretBytes expected = crypto::hkdf_expand_label(false, inner.span(), "exporter",
                                                   transcript_digest(false, context), 32);
  EXPECT_EQ(hx(v.span()), hx(expected.span()));
  EXPECT_NE(hx(v.span()), hx(tls_exporter(false, ems, label, {}, 32).span()));
}

// Records sealed by one side open at the other; every suite, with the
// additional data being the record header.
TEST(RecordProtection, SealOpenTableEverySuite) {
  for (std::uint16_t suite : {kTlsAes128GcmSha256, kTlsAes256GcmSha384, kTlsChaCha20Poly1305Sha256}) {
    SCOPED_TRACE(suite);
    const Bytes secret(suite == kTlsAes256GcmSha384 ? 48 : 32, 0x24);
    // Two separate derivations from one secret stand for the two ends of a connection, which never
    // exchange the keys themselves.
    auto w = derive_traffic_keys(secret, suite);
    auto r = derive_traffic_keys(secret, suite);
    ASSERT_TRUE(w.ok() && r.ok());
    for (std::uint64_t seq : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1} << 32}) {
      // The last byte, 0x17, is the TLS 1.3 inner content type for application data. Opening
      // returns it with the text, so removing it is left to the caller.
      const Bytes plain = {'p', 'i', 'n', 'g', 0x17};
      // The header counts the ciphertext with its 16-byte tag, here 5 + 16 = 21. Both sides must
      // use this same length, because the header is authenticated.
      const auto aad = application_record_header(plain.size() + 16);
      const auto nonce = record_nonce(w->iv, seq);
      Bytes sealed = seal_tls_record(*w, nonce, aad, plain);
      ASSERT_EQ(sealed.size(), plain.size() + 16);
      auto opened = open_tls_record(*r, nonce, aad, sealed);
      ASSERT_TRUE(opened.ok());
      EXPECT_EQ(*opened, plain);
      // Another sequence number does not open it.
      EXPECT_FALSE(open_tls_record(*r, record_nonce(r->iv, seq + 1), aad, sealed).ok());
      // In place.
      auto n = open_tls_record_in_place(*r, nonce, aad, sealed);
      // This comes last in the loop because it overwrites the sealed buffer. The value returned is
      // the plaintext length, and the bytes beyond it are not part of the message.
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + *n), plain);
    }
    const auto aad = application_record_header(16);
    // One byte shorter than a tag, so it cannot be a record. It must give the ordinary decrypt
    // error rather than read past the buffer.
    Bytes tiny(15, 0);
    auto e = open_tls_record(*r, r->iv, aad, tiny);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().display(), "AEAD decrypt failed");
    // Sealing nothing yields the tag alone, and opening that succeeds with an empty result, which
    // is different from a failure.
    Bytes just_tag = seal_tls_record(*w, w->iv, aad, {});
    auto empty = open_tls_record(*r, r->iv, aad, just_tag);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
  }
}

TEST(RecordProtection, ApplicationHeader) {
  // The length is big-endian after 17 03 03. The value 16401 is 0x4011: the 16384-byte plaintext
  // limit plus one content type byte and a 16-byte tag.
  EXPECT_EQ(hx(application_record_header(16401)), "1703034011");
  EXPECT_EQ(hx(application_record_header(43)), "170303002b");
}

TEST(ShadeTlsError, DisplayAndDebugTexts) {
  struct Case {
    ShadeTlsError e;
    const char* display;
    const char* debug;
  };
  // Codes are shown in hexadecimal for display and in decimal for debug: suite 0x1304 becomes 4868
  // and group 0x11EC becomes 4588. Text arguments are quoted only in the debug form.
  const Case cases[] = {
      {ShadeTlsError::io(base::IoError::with_message(base::IoErrorKind::UnexpectedEof, "early eof")),
       "shade TLS I/O: early eof", "Io(Error { kind: UnexpectedEof, message: \"early eof\" })"},
      {ShadeTlsError::server_hello_parse("short"), "ServerHello parse: short",
       "ServerHelloParse(\"short\")"},
      {ShadeTlsError::unsupported_cipher_suite(0x1304), "unsupported cipher suite 0x1304",
       "UnsupportedCipherSuite(4868)"},
      {ShadeTlsError::unsupported_named_group(0x11ec), "unsupported named group 0x11EC",
       "UnsupportedNamedGroup(4588)"},
      {ShadeTlsError::aead_decrypt_failed(), "AEAD decrypt failed", "AeadDecryptFailed"},
      {ShadeTlsError::server_finished_invalid(), "server Finished MAC invalid",
       "ServerFinishedInvalid"},
      {ShadeTlsError::alert(2, 40), "TLS alert 2/40", "Alert { level: 2, description: 40 }"},
      {ShadeTlsError::reality_signal_missing(), "REALITY signal missing from session_id",
       "RealitySignalMissing"},
      {ShadeTlsError::reality_signal_hmac_invalid(), "REALITY signal HMAC verification failed",
       "RealitySignalHmacInvalid"},
      {ShadeTlsError::certificate_verification("x"), "certificate verification failed: x",
       "CertificateVerification(\"x\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

}  // namespace
}  // namespace velt::veil
