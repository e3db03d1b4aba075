/*
 * Seals datagrams through one entry point that accepts either a canonical or a legacy owner, then
 * checks the result. The canonical packet is opened with a separate AEAD call from its known key,
 * nonce and header, while the legacy packet goes through the matching receive function. The
 * fixture gives each test new owners, so packet numbers start again at 1. Time is passed in as a
 * value, which lets the expiry case run without waiting.
 */
#include "velt/veil/native_udp_datagram.hpp"

#include <gtest/gtest.h>

#include "native_udp_test_support.hpp"

namespace velt::veil {
namespace {

using base::Bytes;
using base::ByteSpan;
using testing::be;
using testing::concat;
using testing::evp_open;

// Client and server get different keys and nonce prefixes, so sealing with the wrong direction's
// material makes the opening fail.
class NativeUdpDatagramTest : public ::testing::Test {
 protected:
  NativeUdpDatagramTest() {
    UdpV2KeyState keys;
    keys.client_key.fill(0x21);
    keys.server_key.fill(0x22);
    keys.routing_tag.fill(0x23);
    keys.key_epoch = 9;
    keys.client_nonce_prefix = {1, 2, 3, 4};
    keys.server_nonce_prefix = {5, 6, 7, 8};
    // The clock value below is initialised before this constructor body runs, so the 30-second
    // lifetime starts from a set instant.
    canonical = NativeUdpOwner::create(keys, now + std::chrono::seconds(30));
    std::array<std::uint8_t, 32> legacy_key{};
    legacy_key.fill(0x44);
    legacy = LegacyNativeUdpOwner::create(legacy_key);
  }

  base::Clock::TimePoint now = base::Clock::TimePoint(std::chrono::hours(5));
  std::shared_ptr<NativeUdpOwner> canonical;
  std::shared_ptr<LegacyNativeUdpOwner> legacy;
};

TEST_F(NativeUdpDatagramTest, CanonicalOwnerSealsTheTwxpDatagram) {
  const Bytes payload(1200, 0x5C);
  auto packet = seal_native_udp_datagram(canonical, 42, net::TargetAddr::ipv4({192, 0, 2, 7}), 27015, payload, now);
  ASSERT_TRUE(packet.ok()) << packet.error().display();
  auto expected_twxp = encode_twxp_datagram({42, net::TargetAddr::ipv4({192, 0, 2, 7}), 27015, payload});
  ASSERT_TRUE(expected_twxp.ok());
  // The 51 extra bytes are the 28-byte header, 7 bytes of inner framing and the 16-byte tag.
  ASSERT_EQ(packet->size(), expected_twxp->size() + 51);

  std::array<std::uint8_t, 32> key{};
  key.fill(0x21);
  const ByteSpan header = ByteSpan(*packet).first(28);
  const Bytes aad = concat({base::as_bytes(kUdpV2AadLabel), Bytes{0}, header});
  // The 12-byte nonce is the client prefix followed by packet number 1 as eight big-endian bytes.
  // The label, a zero byte and the header are authenticated, so a changed header byte also fails
  // here.
  auto plain = evp_open(key, concat({Bytes{1, 2, 3, 4}, be(1, 8)}), aad, ByteSpan(*packet).subspan(28));
  ASSERT_TRUE(plain);
  // Inside, the association id takes 4 bytes, a zero byte follows, then a 2-byte length and the
  // TWXP datagram.
  EXPECT_EQ(*plain, concat({be(42, 4), Bytes{0}, be(expected_twxp->size(), 2), *expected_twxp}));
}

TEST_F(NativeUdpDatagramTest, FailuresCarryTheirTexts) {
  const auto bad_target = net::TargetAddr::from_domain("");
  struct Case {
    const char* name;
    NativeUdpOwnerRef owner;
    net::TargetAddr target;
    base::Clock::TimePoint when;
    std::uint32_t association;
    std::string display;
  };
  // Expiry is inclusive: sealing at exactly expires_at() already fails. The same bad domain yields
  // a prefixed text from the canonical owner and the bare TWXP text from the legacy one.
  const Case cases[] = {
      {"expired at the instant", canonical, net::TargetAddr::ipv4({1, 1, 1, 1}), canonical->expires_at(), 1,
       "Native UDP v2 canonical session has expired"},
      {"canonical TWXP error", canonical, bad_target, now, 1,
       "Native UDP v2 application rejected: invalid TWXP domain length"},
      {"canonical association 0", canonical, net::TargetAddr::ipv4({1, 1, 1, 1}), now, 0,
       "Native UDP v2 packet rejected: ZeroAssociationId"},
      {"legacy TWXP error", legacy, bad_target, now, 1, "invalid TWXP domain length"},
  };
  for (const auto& c : cases) {
    auto r = seal_native_udp_datagram(c.owner, c.association, c.target, 53, {}, c.when);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
  // An expired session consumes no packet number.
  EXPECT_EQ(canonical->next_packet_number(), 1u);
}

TEST_F(NativeUdpDatagramTest, LegacyOwnerSealsWhatItsReceiverOpens) {
  const Bytes payload = {0xDE, 0xAD};
  auto packet = seal_native_udp_datagram(legacy, 7, net::TargetAddr::ipv4({8, 8, 4, 4}), 53, payload, now);
  ASSERT_TRUE(packet.ok());
  EXPECT_EQ(Bytes(packet->begin(), packet->begin() + 5), Bytes(base::as_bytes("TWLD1").begin(), base::as_bytes("TWLD1").end()));
  // A legacy owner never expires: the instant does not matter.
  auto late = seal_native_udp_datagram(legacy, 7, net::TargetAddr::ipv4({8, 8, 4, 4}), 53, payload, base::Clock::TimePoint::max());
  ASSERT_TRUE(late.ok());
  // Opens the first packet, although a second one has been sealed since.
  auto opened = receive_legacy_udp_datagram(*legacy, *packet);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->assoc_id, 7u);
  EXPECT_EQ(opened->payload, payload);
}

}  // namespace
}  // namespace velt::veil
