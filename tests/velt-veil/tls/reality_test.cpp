/*
 * Checks that verify_reality_signal accepts a matching 16-byte signal and refuses altered or
 * malformed input. One test uses fixed bytes. The other signs with server_signal, which reaches
 * the shared secret from the server's private key while the verifier starts from the client's,
 * then varies the inputs row by row. A change to the key derivation must be made in server_signal
 * too, and the fixed answer still fails if both sides drift together.
 */
#include "velt/veil/reality.hpp"

#include <gtest/gtest.h>

#include "velt/crypto/hkdf.hpp"
#include "velt/crypto/x25519.hpp"
#include "velt/veil/protocol_labels.hpp"

namespace velt::veil {
namespace {

using base::Bytes;

// Values wrap past 255, though no call here gets that far: counting(200, 32) ends at 231.
Bytes counting(std::uint8_t from, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

// The server's side: X25519(server static private, client share public).
Bytes server_signal(const Bytes& server_private, const Bytes& client_public, const Bytes& random,
                    const Bytes& message) {
  auto shared = crypto::x25519(server_private, client_public).value();
  // The random is the salt, so the same pair of static keys gives a different signal for each
  // random.
  auto prk = crypto::hkdf_extract_sha256(base::ByteSpan(random), shared.span());
  Bytes key(32);
  crypto::hkdf_expand_sha256(prk, base::as_bytes(kRealityLabel), key);
  auto tag = crypto::hmac(crypto::HashAlg::Sha256, key, message);
  // HMAC-SHA256 yields 32 bytes; the signal is the first 16.
  return Bytes(tag.data(), tag.data() + 16);
}

TEST(RealitySignal, KnownAnswer) {
  // Computed by an independent implementation (Python's cryptography/hmac).
  const Bytes client_private = counting(1, 32), server_private = counting(101, 32);
  const Bytes server_public = base::from_hex(
      "5714769d116bf76436ae74bc793d2c30ad1903c59ac5273805c7e2698b410c36").value();
  Bytes message(16, 0);
  // Runs from 16 to 31, so each tail byte equals its own offset in the 32-byte message.
  const Bytes tail = counting(16, 16);
  message.insert(message.end(), tail.begin(), tail.end());
  const Bytes signal = base::from_hex("8535378f682f677b25322b044c899f19").value();
  EXPECT_TRUE(verify_reality_signal(client_private, server_public, counting(200, 32), message, signal));
}

TEST(RealitySignal, Table) {
  const Bytes client_private = counting(1, 32), server_private = counting(101, 32),
              other_private = counting(150, 32);
  const Bytes client_public = [&] {
    auto p = crypto::x25519_public_key(client_private).value();
    return Bytes(p.begin(), p.end());
  }();
  const Bytes server_public = [&] {
    auto p = crypto::x25519_public_key(server_private).value();
    return Bytes(p.begin(), p.end());
  }();
  const Bytes random = counting(200, 32);
  Bytes message(16, 0);
  for (int i = 0; i < 16; ++i) message.push_back(static_cast<std::uint8_t>(0x40 + i));
  const Bytes good = server_signal(server_private, client_public, random, message);

  Bytes other_random = random;
  other_random[31] ^= 1;
  Bytes other_message = message;
  // Index 20 lies past the 16 zero bytes, in the tail: 0x44 becomes 0x45.
  other_message[20] ^= 1;
  Bytes near_miss = good;
  near_miss[15] ^= 1;  // 15 of 16 bytes match
  // Together with near_miss this covers both ends, so a comparison that skips either one is
  // caught.
  Bytes first_miss = good;
  first_miss[0] ^= 1;

  // The client's private key is the same for every row, so it is not a field.
  struct Case {
    const char* name;
    Bytes signal;
    Bytes random;
    Bytes message;
    Bytes server_public;
    bool expect;
  };
  // Wrong lengths must come back as a plain false, just like a wrong signal; an exception would
  // fail the test.
  const Case cases[] = {
      {"genuine", good, random, message, server_public, true},
      {"signed with another static key", server_signal(other_private, client_public, random, message),
       random, message, server_public, false},
      {"for another client random", server_signal(server_private, client_public, other_random, message),
       random, message, server_public, false},
      {"session_id tail differs from what was signed", good, random, other_message, server_public,
       false},
      {"last byte differs", near_miss, random, message, server_public, false},
      {"first byte differs", first_miss, random, message, server_public, false},
      {"15-byte signal", Bytes(good.begin(), good.end() - 1), random, message, server_public, false},
      {"31-byte server key", good, random, message, Bytes(31, 1), false},
      {"all-zero server key", good, random, message, Bytes(32, 0), false},
      {"short random", good, Bytes(31, 0), message, server_public, false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since EXPECT_EQ lets the loop carry on to the remaining rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_reality_signal(client_private, c.server_public, c.random, c.message, c.signal),
              c.expect);
  }
}

}  // namespace
}  // namespace velt::veil
