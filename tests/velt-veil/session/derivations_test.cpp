/*
 * Checks UUID parsing and the derivation of session, resume and UDP context keys, along with key
 * generation and the clearing of key state. Known answers pin exact bytes, while the relational
 * tests alter inputs and compare with a base result, so they show which inputs take part without
 * fixing an output. The session-key and context tests each build their own Fixture, so no test
 * depends on another or on the order they run in.
 */
#include "velt/veil/derivations.hpp"

#include <gtest/gtest.h>

#include <string>

#include "velt/crypto/random.hpp"
#include "velt/veil/protocol_labels.hpp"
#include "test_bytes.hpp"

namespace velt::veil {
namespace {

using base::Bytes;

using velt::testing::hex;
std::string hx(base::ByteSpan b) { return base::to_hex(b); }

// Ascending bytes that wrap at 256: counting(101, 32) runs from 101 to 132, and counting(250, 8)
// would end in 255, 0, 1.
Bytes counting(std::uint8_t from, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

TEST(ParseUuid, AcceptedForms) {
  const std::string canonical = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  const Uuid expected = {0x3f, 0x25, 0x04, 0xe0, 0x4f, 0x89, 0x11, 0xd3,
                         0x9a, 0x0c, 0x03, 0x05, 0xe8, 0x2c, 0x33, 0x01};
  // Hyphens may stand anywhere, doubled, leading or trailing, and case is ignored. Only the 32 hex
  // digits and their order count.
  for (const char* text : {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", "3F2504E04F8911D39A0C0305E82C3301",
                           "3f25--04e04f8911d39a0c0305e82c3301--", "-3f2504e04f8911d39a0c0305e82c3301",
                           "3-f-2-504e04f8911d39a0c0305e82c3301"}) {
    SCOPED_TRACE(text);
    auto r = parse_uuid(text);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, expected);
  }
}

TEST(ParseUuid, RejectedForms) {
  // The entry ending in \xc3\xa9 is 30 digits plus two non-ASCII bytes, 32 bytes in all, so a
  // length check alone would let it through. The plus, space and brace entries hold 32 good digits
  // and fail only for the extra characters.
  for (const char* text : {"", "-", "3f2504e04f8911d39a0c0305e82c330",  // 31 digits
                           "3f2504e04f8911d39a0c0305e82c33011",         // 33 digits
                           "3f2504e0+4f8911d39a0c0305e82c3301", "3f2504e0 4f8911d39a0c0305e82c3301",
                           "3f2504e04f8911d39a0c0305e82c330g", "3f2504e04f8911d39a0c0305e82c33\xc3\xa9",
                           "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}"}) {
    SCOPED_TRACE(text);
    auto r = parse_uuid(text);
    ASSERT_FALSE(r.ok());
    // Both texts are pinned, so rewording either one breaks this test.
    EXPECT_EQ(r.error().display(), "invalid UUID: expected 32 hex chars (with or without hyphens)");
    EXPECT_EQ(r.error().debug(), "UuidParseError(())");
  }
}

// Fixed answers computed by an independent HKDF/X25519 implementation
// (Python's cryptography and hmac modules) for the protocol labels; they pin
// the framing and the label values both sides must share.
struct Fixture {
  Bytes client_secret = counting(1, 32);
  Bytes server_secret = counting(101, 32);
  // Must be the public key of server_secret: EveryBindingMatters derives from both sides and
  // expects them to agree.
  Bytes server_public = hex("5714769d116bf76436ae74bc793d2c30ad1903c59ac5273805c7e2698b410c36");
  // The five values all differ, so dropping one or mixing two up changes the derived keys.
  // Changing any of them invalidates the fixed answers below.
  SessionBindings bindings{0x0102030405060708, 0x1112131415161718, 42, 7, 0x0203};
};

TEST(SessionKeys, KnownAnswer) {
  Fixture f;
  auto keys = x25519_session_keys(f.client_secret, f.server_public, f.bindings, 9);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(hx(keys->send_key.span()), "a0d24ffd3819636d2b86b92d34c4f1d69d80186f896ead29875d5d77b7b42b0c");
  EXPECT_EQ(hx(keys->recv_key.span()), "634cc1382e88723bcc5381d3c1994ec13a3c401887c900845bada11cd768381d");
  // The salt is handed back unchanged next to the keys.
  EXPECT_EQ(keys->salt, 9u);

  // The resume state takes the send key and the session id.
  base::SecretBytes resume = resume_state_secret(keys->send_key.span(), f.bindings.session_id);
  EXPECT_EQ(resume.size(), 64u);
  EXPECT_EQ(hx(resume.span()),
            "6d3b1273a45b6560a979fbe4b114c9ed00256a30774c567b25a35570a346c57c"
            "3c3db0c79b558bcd36d0b708285fe556c28b30b45704e4df35916ad76a66f0d9");
  // The variant that fills a caller's buffer must give the same 64 bytes as the one returning
  // SecretBytes.
  std::array<std::uint8_t, 64> direct{};
  derive_resume_state(keys->send_key.span(), f.bindings.session_id, direct);
  EXPECT_EQ(hx(direct), hx(resume.span()));
}

TEST(SessionKeys, EveryBindingMatters) {
  Fixture f;
  const auto base_keys = x25519_session_keys(f.client_secret, f.server_public, f.bindings, 9).value();
  // True only if both keys change, so a binding mixed into just one direction would fail the
  // expectations below.
  auto differs = [&](SessionBindings b, std::uint32_t salt) {
    auto k = x25519_session_keys(f.client_secret, f.server_public, b, salt).value();
    return hx(k.send_key.span()) != hx(base_keys.send_key.span()) &&
           hx(k.recv_key.span()) != hx(base_keys.recv_key.span());
  };
  SessionBindings swapped = f.bindings;
  // Swapping keeps the same two values and changes only their places, which shows that position
  // matters and not just content.
  std::swap(swapped.session_id, swapped.capability_digest);
  EXPECT_TRUE(differs(swapped, 9));
  SessionBindings b = f.bindings;
  b.config_generation++;
  EXPECT_TRUE(differs(b, 9));
  // Starts again from the fixture each time, so each check has exactly one changed field.
  b = f.bindings;
  b.compat_value++;
  EXPECT_TRUE(differs(b, 9));
  b = f.bindings;
  b.selected_version++;
  EXPECT_TRUE(differs(b, 9));
  EXPECT_TRUE(differs(f.bindings, 10));
  // Same inputs, same keys.
  EXPECT_FALSE(differs(f.bindings, 9));
  // The server side (its secret, the client's public key) agrees.
  auto client_pub = crypto::x25519_public_key(f.client_secret).value();
  auto server_side = x25519_session_keys(f.server_secret, client_pub, f.bindings, 9).value();
  // Both sides get the same send_key; the function does not swap directions by role. A server must
  // therefore choose which key it sends with itself.
  EXPECT_EQ(hx(server_side.send_key.span()), hx(base_keys.send_key.span()));
}

// A wrong length on either side and a refused peer key all surface as the same error, so callers
// cannot tell them apart by its text.
TEST(SessionKeys, BadKeysAreEcdhFailed) {
  Fixture f;
  struct Case {
    const char* name;
    Bytes secret, peer;
  };
  const Case cases[] = {
      {"31-byte public key", f.client_secret, Bytes(31, 9)},
      {"31-byte secret", Bytes(31, 1), f.server_public},
      {"all-zero public key", f.client_secret, Bytes(32, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = x25519_session_keys(c.secret, c.peer, f.bindings, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "ECDH key derivation failed");
  }
}

TEST(UdpV2Context, KnownAnswerAndSeparators) {
  Fixture f;
  auto shared = crypto::x25519(f.client_secret, f.server_public).value();
  // Extraction runs once, without a salt, and the resulting state serves all the expansions below.
  const HkdfSha256 state = hkdf_extract_sha256(std::nullopt, shared.span());
  std::array<std::uint8_t, 32> out{};
  derive_udp_v2_context_key(state, base::as_bytes("client key purpose label 29by"), counting(0, 8), out);
  EXPECT_EQ(hx(out), "d644d67f3ecd33ddc8c2bcd48a8b10522394d456eff03f57cf28d63711869b55");

  // With an empty value both zero separators are still there.
  std::array<std::uint8_t, 16> with_empty{}, manual{};
  derive_udp_v2_context_key(state, base::as_bytes("purpose"), {}, with_empty);
  // Rebuilds the expand input by hand: label, zero byte, purpose, zero byte, value. The value is
  // empty here, so the input ends in the second zero.
  Bytes info(kUdpV2ContextLabel.begin(), kUdpV2ContextLabel.end());
  info.push_back(0);
  for (char c : std::string("purpose")) info.push_back(static_cast<std::uint8_t>(c));
  info.push_back(0);
  hkdf_expand_sha256(state, info, manual);
  EXPECT_EQ(hx(with_empty), hx(manual));
  // Moving a byte between purpose and value changes the output.
  std::array<std::uint8_t, 16> moved{};
  // Without a separator, "purpos" + "e" and "purpose" + "" would join to the same bytes. The zero
  // between them keeps the two inputs distinct.
  derive_udp_v2_context_key(state, base::as_bytes("purpos"), base::as_bytes("e"), moved);
  EXPECT_NE(hx(moved), hx(with_empty));
}

TEST(KeyPair, DrawsFromTheRandomSource) {
  crypto::DeterministicRandom rng(3);
  // Redirects random draws to rng while it is in scope, so it must be set up before the key pair
  // is generated.
  crypto::ScopedRandomSource scope(rng);
  X25519KeyPair kp = generate_x25519_keypair();
  // Exactly one draw of 32 bytes: the secret comes from the random source and the public key takes
  // no randomness of its own.
  EXPECT_EQ(rng.draw_sizes(), std::vector<std::size_t>{32});
  EXPECT_EQ(kp.public_key.size(), 32u);
  EXPECT_EQ(kp.secret_key.size(), 32u);
}

TEST(UdpV2KeyState, ZeroizeClearsEveryField) {
  UdpV2KeyState s;
  // Each field gets a nonzero value first, otherwise one that was never cleared could pass
  // unnoticed. A field added to the struct needs both a fill here and a check below.
  s.client_key.fill(1);
  s.server_key.fill(2);
  s.routing_tag.fill(3);
  s.key_epoch = 77;
  s.client_nonce_prefix.fill(4);
  s.server_nonce_prefix.fill(5);
  zeroize_key_state(s);
  EXPECT_EQ(s.client_key, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(s.server_key, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(s.routing_tag, (std::array<std::uint8_t, 16>{}));
  EXPECT_EQ(s.key_epoch, 0u);
  EXPECT_EQ(s.client_nonce_prefix, (std::array<std::uint8_t, 4>{}));
  EXPECT_EQ(s.server_nonce_prefix, (std::array<std::uint8_t, 4>{}));
}

}  // namespace
}  // namespace velt::veil
