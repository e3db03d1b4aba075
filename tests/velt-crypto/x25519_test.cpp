/*
 * Checks X25519 key agreement, public key derivation and key pair generation. The published
 * vectors fix the exact bytes, and the bad-input table expects one error text for wrong lengths
 * and for points that give an all-zero secret. Generated pairs are checked by deriving the public
 * key again and by having two sides agree on a secret.
 */
#include "velt/crypto/x25519.hpp"

#include <gtest/gtest.h>

#include "velt/crypto/random.hpp"
#include "test_bytes.hpp"

namespace velt::crypto {
namespace {

using velt::testing::hex;

TEST(X25519, Rfc7748FunctionVector) {
  // RFC 7748 section 5.2, first vector.
  const Bytes scalar = hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  const Bytes u = hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  auto out = x25519(scalar, u);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(base::to_hex(out->span()),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

TEST(X25519, Rfc7748DiffieHellman) {
  // RFC 7748 section 6.1.
  const Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = x25519_public_key(alice);
  auto bob_pub = x25519_public_key(bob);
  ASSERT_TRUE(alice_pub.ok() && bob_pub.ok());
  EXPECT_EQ(base::to_hex(*alice_pub),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(base::to_hex(*bob_pub),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side joins its own secret with the other's public key, and both must reach the same
  // value.
  auto k1 = x25519(alice, *bob_pub);
  auto k2 = x25519(bob, *alice_pub);
  ASSERT_TRUE(k1.ok() && k2.ok());
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(base::to_hex(k1->span()), shared);
  EXPECT_EQ(base::to_hex(k2->span()), shared);
}

TEST(X25519, BadInputsAreEcdhFailed) {
  // A well-formed secret, so in the rows that use it just the peer's key can cause the failure.
  const Bytes secret(32, 0x42);
  const Bytes zero_point(32, 0);
  Bytes one_point(32, 0);
  one_point[0] = 1;  // u = 1 has small order: the shared secret is all zeros
  struct Case {
    const char* name;
    Bytes secret;
    Bytes peer;
  };
  const Case cases[] = {
      {"31-byte public key", secret, Bytes(31, 9)},
      {"33-byte public key", secret, Bytes(33, 9)},
      {"31-byte secret", Bytes(31, 1), Bytes(32, 9)},
      {"all-zero point", secret, zero_point},
      {"small-order point", secret, one_point},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = x25519(c.secret, c.peer);
    // Has to stop here on success, because the next line reads the error.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "ECDH key derivation failed");
  }
  // Deriving a public key checks the secret's length too.
  EXPECT_FALSE(x25519_public_key(Bytes(31, 1)).ok());
}

TEST(X25519, KeyPairComesFromTheRandomSource) {
  DeterministicRandom rng(7);
  ScopedRandomSource scope(rng);
  X25519KeyPair a = generate_x25519_keypair();
  // A pair costs one 32-byte draw, the secret; the public key is computed from it.
  ASSERT_EQ(rng.draw_sizes(), (std::vector<std::size_t>{32}));
  EXPECT_EQ(a.public_key.size(), 32u);
  EXPECT_EQ(a.secret_key.size(), 32u);
  // Ties the two halves together: a public key made from other bytes would fail here.
  auto pub = x25519_public_key(a.secret_key.span());
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(Bytes(pub->begin(), pub->end()), a.public_key);

  DeterministicRandom same(7);
  // Nested inside the first scope and destroyed before it, so the sources are restored in reverse
  // order.
  ScopedRandomSource scope2(same);
  EXPECT_EQ(generate_x25519_keypair().public_key, a.public_key);
}

TEST(X25519, SystemKeyPairsDiffer) {
  X25519KeyPair a = generate_x25519_keypair();
  X25519KeyPair b = generate_x25519_keypair();
  EXPECT_NE(a.public_key, b.public_key);
  // Differing keys alone would not show that the pairs work, so both directions of the exchange
  // must agree as well.
  auto ab = x25519(a.secret_key.span(), b.public_key);
  auto ba = x25519(b.secret_key.span(), a.public_key);
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(base::to_hex(ab->span()), base::to_hex(ba->span()));
}

}  // namespace
}  // namespace velt::crypto
