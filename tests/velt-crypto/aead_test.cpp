/*
 * Exercises authenticated encryption for three algorithms, first against published vectors and
 * then by round trips. A cipher is created from a key, and the result must be checked before use;
 * seal then writes the ciphertext followed by a 16-byte tag, and open checks the tag and gives
 * back the plaintext. The caller sizes the output buffers. The remaining tests cover in-place use,
 * plaintext given in pieces, altered input and wrong key lengths.
 */
#include "velt/crypto/aead.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>
#include "test_bytes.hpp"

namespace velt::crypto {
namespace {

using velt::testing::hex;

// Key, nonce, aad and sealed are hex text, but plaintext holds the raw bytes, as a std::string
// because it may contain NULs. The sealed text includes the tag: 16 plaintext bytes give 32 sealed
// bytes, or 64 hex digits, and an empty plaintext gives the tag alone.
struct Vector {
  const char* name;
  AeadAlg alg;
  const char* key;
  const char* nonce;
  const char* aad;
  std::string plaintext;
  const char* sealed;
};

const Vector kVectors[] = {
    // GCM test cases 2 and 14 (McGrew and Viega).
    {"AES-128-GCM", AeadAlg::Aes128Gcm, "00000000000000000000000000000000",
     "000000000000000000000000", "", std::string(16, '\0'),
     "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
    {"AES-256-GCM", AeadAlg::Aes256Gcm,
     "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", std::string(16, '\0'),
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"AES-256-GCM empty", AeadAlg::Aes256Gcm,
     "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    // RFC 8439 section 2.8.2.
    {"ChaCha20-Poly1305", AeadAlg::ChaCha20Poly1305,
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
     "070000004041424344454647", "50515253c0c1c2c3c4c5c6c7",
     "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
     "future, sunscreen would be it.",
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
     "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585"
     "808b4831d7bc3ff4def08e4b7a9de576d26586cec64b61161ae10b594f09e26a7e902ecbd0600691"},
};

TEST(Aead, KnownAnswersSealAndOpen) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    auto cipher = AeadCipher::create(v.alg, hex(v.key));
    ASSERT_TRUE(cipher.ok());
    const Bytes nonce = hex(v.nonce), aad = hex(v.aad);
    const ByteSpan pt = base::as_bytes(v.plaintext);
    Bytes sealed(pt.size() + kAeadTagLen);
    cipher->seal(nonce, aad, pt, sealed);
    EXPECT_EQ(base::to_hex(sealed), v.sealed);
    Bytes opened(pt.size());
    ASSERT_TRUE(cipher->open(nonce, aad, sealed, opened));
    EXPECT_EQ(base::as_text(opened), v.plaintext);
  }
}

TEST(Aead, ContextIsReusedAcrossRecordsAndInPlace) {
  for (AeadAlg alg : {AeadAlg::Aes128Gcm, AeadAlg::Aes256Gcm, AeadAlg::ChaCha20Poly1305}) {
    SCOPED_TRACE(static_cast<int>(alg));
    const Bytes key(aead_key_length(alg), 0x5a);
    auto sealer = AeadCipher::create(alg, key);
    auto opener = AeadCipher::create(alg, key);
    ASSERT_TRUE(sealer.ok() && opener.ok());
    for (std::uint8_t seq = 0; seq < 5; ++seq) {
      // Each record needs its own nonce: using one twice under the same key breaks the protection
      // of all three algorithms. Here the last byte carries the record number.
      Bytes nonce(12, 0);
      nonce[11] = seq;
      const Bytes aad = {0x17, 0x03, 0x03, 0x00, seq};
      // Lengths run from 100 to 104 plus the tag, so no plaintext ends on a 16-byte block
      // boundary.
      Bytes buf(100 + seq + kAeadTagLen);
      for (std::size_t i = 0; i < buf.size() - kAeadTagLen; ++i) buf[i] = static_cast<std::uint8_t>(i + seq);
      // Copied before sealing, because the call below overwrites the plaintext in buf.
      const Bytes plain(buf.begin(), buf.end() - kAeadTagLen);
      sealer->seal(nonce, aad, ByteSpan(buf).first(plain.size()), buf);  // in place
      EXPECT_NE(Bytes(buf.begin(), buf.begin() + 16), Bytes(plain.begin(), plain.begin() + 16));
      // Opening into a separate buffer comes first, since it leaves buf sealed for the in-place
      // open that follows.
      Bytes out(plain.size());
      ASSERT_TRUE(opener->open(nonce, aad, buf, out));
      EXPECT_EQ(out, plain);
      // In place as well.
      ASSERT_TRUE(opener->open(nonce, aad, buf, MutableByteSpan(buf).first(plain.size())));
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + plain.size()), plain);
    }
  }
}

TEST(Aead, PiecesSealAsTheirJoinedPlaintext) {
  // Cuts at block edges, inside blocks, empty and one-byte pieces: the
  // sealed bytes are those of the joined plaintext sealed at once.
  const std::vector<std::vector<std::size_t>> cuts = {
      {}, {0}, {1}, {15}, {16}, {17}, {0, 0, 200}, {1, 1, 1}, {7, 64, 0, 100}, {199}, {200}};
  for (AeadAlg alg : {AeadAlg::Aes128Gcm, AeadAlg::Aes256Gcm, AeadAlg::ChaCha20Poly1305}) {
    const Bytes key(aead_key_length(alg), 0x33);
    auto cipher = AeadCipher::create(alg, key);
    ASSERT_TRUE(cipher.ok());
    const Bytes nonce(12, 0x07), aad = {0x17, 0x03, 0x03, 0x00, 0xd9};
    Bytes plain(200);
    // The values wrap at 256, but as 7 is odd all 200 bytes differ, so a piece that was skipped,
    // repeated or swapped changes the result.
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Bytes whole(plain.size() + kAeadTagLen);
    cipher->seal(nonce, aad, plain, whole);
    for (const auto& cut : cuts) {
      SCOPED_TRACE(::testing::Message() << "alg " << static_cast<int>(alg) << ", " << cut.size() << " cuts");
      std::vector<ByteSpan> pieces;
      std::size_t at = 0;
      for (std::size_t len : cut) {
        // Keeps a cut from running past the end of the plaintext, so new rows need not add up to
        // 200 or less.
        len = std::min(len, plain.size() - at);
        pieces.push_back(ByteSpan(plain).subspan(at, len));
        at += len;
      }
      // The rest is always added, so {} gives one piece of 200 bytes, {200} ends with an empty
      // piece, and {7, 64, 0, 100} leaves 29 bytes.
      pieces.push_back(ByteSpan(plain).subspan(at));
      Bytes sealed(plain.size() + kAeadTagLen);
      // The nonce is repeated on purpose: the output can only equal the whole seal if key, nonce
      // and aad are the same.
      cipher->seal_pieces(nonce, aad, pieces, sealed);
      EXPECT_EQ(sealed, whole);
    }
  }
}

TEST(Aead, OpenRejectsShortInputAndEverySingleBitFlip) {
  for (AeadAlg alg : {AeadAlg::Aes128Gcm, AeadAlg::Aes256Gcm, AeadAlg::ChaCha20Poly1305}) {
    SCOPED_TRACE(static_cast<int>(alg));
    const Bytes key(aead_key_length(alg), 0x11);
    auto c = AeadCipher::create(alg, key);
    ASSERT_TRUE(c.ok());
    const Bytes nonce(12, 3);
    Bytes aad = {0x17, 0x03, 0x03, 0x00, 0x15};
    const Bytes plain = {'h', 'e', 'l', 'l', 'o'};
    Bytes sealed(plain.size() + 16);
    c->seal(nonce, aad, plain, sealed);

    Bytes out(plain.size());
    ASSERT_TRUE(c->open(nonce, aad, sealed, out));

    // One byte less than a tag, so there is nothing to verify and open must refuse it.
    Bytes tiny(15, 0);
    EXPECT_FALSE(c->open(nonce, aad, tiny, {}));

    // Exactly a tag: the empty plaintext opens.
    Bytes empty_sealed(16);
    c->seal(nonce, aad, {}, empty_sealed);
    EXPECT_TRUE(c->open(nonce, aad, empty_sealed, {}));

    // Covers ciphertext and tag alike: 5 + 16 bytes make 168 flips. Bit 13, for example, is byte 1
    // with mask 0x20.
    for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
      Bytes bad = sealed;
      bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      // Filled with a non-zero value so that the zeros expected after a failed open prove that the
      // buffer was cleared, not just left alone.
      Bytes o(plain.size(), 0xee);
      EXPECT_FALSE(c->open(nonce, aad, bad, o)) << "bit " << bit;
      EXPECT_EQ(o, Bytes(plain.size(), 0)) << "no unauthenticated plaintext is released";
    }
    for (std::size_t bit = 0; bit < aad.size() * 8; ++bit) {
      Bytes bad_aad = aad;
      bad_aad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(c->open(nonce, bad_aad, sealed, out)) << "aad bit " << bit;
    }
    Bytes other_nonce = nonce;
    other_nonce[0] ^= 1;
    EXPECT_FALSE(c->open(other_nonce, aad, sealed, out));
  }
}

// Keys that are too long are refused as well as short ones; nothing is cut or padded. The message
// names the length received before the one expected.
TEST(Aead, WrongKeyLengthIsUnexpectedKeyLength) {
  auto r = AeadCipher::create(AeadAlg::Aes256Gcm, Bytes(16, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "KDF produced 16-byte key; expected 32");
  EXPECT_FALSE(AeadCipher::create(AeadAlg::Aes128Gcm, Bytes(32, 0)).ok());
  EXPECT_FALSE(AeadCipher::create(AeadAlg::ChaCha20Poly1305, Bytes(31, 0)).ok());
}

}  // namespace
}  // namespace velt::crypto
