// The server's native UDP v2 half against the project's client codecs: what
// one seals the other opens, in both directions, and the server refuses what
// it must.

#include "udp_v2_packets.hpp"
#include "real_clock.hpp"

#include <gtest/gtest.h>

#include <velt/client/upstream/canonical_session.hpp>
#include <velt/veil/native_udp.hpp>
#include <velt/veil/twxp.hpp>

namespace velt::peer {
namespace {

base::Bytes exporter_of(std::uint8_t seed) {
  base::Bytes e(32);
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<std::uint8_t>(seed + i * 3);
  return e;
}

veil::UdpV2KeyState keys_for(std::uint8_t seed = 1, std::uint64_t session = 0x0102030405060708,
                             std::uint32_t epoch = 1) {
  auto keys = derive_udp_v2_keys(exporter_of(seed), session, epoch);
  EXPECT_TRUE(keys.ok());
  return keys.ok() ? *keys : veil::UdpV2KeyState{};
}

std::shared_ptr<veil::NativeUdpOwner> client_owner(const veil::UdpV2KeyState& keys) {
  return veil::NativeUdpOwner::create(keys, velt::testing::real_clock().now() + std::chrono::hours(1));
}

veil::TwxpDatagram datagram(std::uint32_t assoc, std::string_view text) {
  veil::TwxpDatagram d;
  d.assoc_id = assoc;
  d.target = net::TargetAddr::ipv4({127, 0, 0, 1});
  d.port = 5353;
  d.payload = base::Bytes(text.begin(), text.end());
  return d;
}

TEST(PeerUdpV2Keys, DependOnEveryInputAndRefuseZeros) {
  const auto a = keys_for(1, 7, 1);
  const auto b = keys_for(2, 7, 1);
  const auto c = keys_for(1, 8, 1);
  const auto d = keys_for(1, 7, 2);
  EXPECT_NE(a.client_key, a.server_key);
  EXPECT_NE(a.client_nonce_prefix, a.server_nonce_prefix);
  for (const auto* other : {&b, &c, &d}) {
    EXPECT_NE(a.client_key, other->client_key);
    EXPECT_NE(a.routing_tag, other->routing_tag);
  }
  EXPECT_EQ(d.key_epoch, 2u);
  EXPECT_FALSE(derive_udp_v2_keys(base::Bytes(32, 0), 7, 1).ok());
  EXPECT_FALSE(derive_udp_v2_keys(exporter_of(1), 7, 0).ok());
  EXPECT_FALSE(derive_udp_v2_keys(base::Bytes(16, 1), 7, 1).ok());
}

// The server's derivation is written on its own; the client's must agree.
TEST(PeerUdpV2Keys, MatchTheClientDerivation) {
  for (std::uint8_t seed : {1, 77}) {
    for (std::uint64_t session : {1ull, 0x0102030405060708ull}) {
      const auto server = keys_for(seed, session, 3);
      auto client = client::derive_udp_v2_owner_material(exporter_of(seed), session, 3);
      ASSERT_TRUE(client.ok()) << client.error().display();
      EXPECT_EQ(client->keys.client_key, server.client_key);
      EXPECT_EQ(client->keys.server_key, server.server_key);
      EXPECT_EQ(client->keys.routing_tag, server.routing_tag);
      EXPECT_EQ(client->keys.client_nonce_prefix, server.client_nonce_prefix);
      EXPECT_EQ(client->keys.server_nonce_prefix, server.server_nonce_prefix);
      EXPECT_EQ(client->keys.key_epoch, server.key_epoch);
    }
  }
}

TEST(PeerUdpV2Packets, ClientAndServerOpenEachOther) {
  const auto keys = keys_for();
  auto owner = client_owner(keys);
  ServerUdpV2Session server(keys);

  for (std::uint32_t assoc : {1u, 2u, 1u}) {
    const auto wire = *veil::encode_twxp_datagram(datagram(assoc, "ping"));
    auto sealed = veil::seal_udp_v2_packet(*owner, assoc, wire);
    ASSERT_TRUE(sealed.ok());
    auto opened = server.open(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened->association, assoc);
    EXPECT_EQ(opened->payload, wire);
  }

  for (int i = 0; i < 3; ++i) {
    auto reply = server.seal(2, *veil::encode_twxp_datagram(datagram(2, "pong")));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->size(), 51u + 13u + 4u);
    auto got = veil::open_udp_v2_packet(*owner, *reply, velt::testing::real_clock().now());
    ASSERT_TRUE(got.ok()) << got.error().display();
    ASSERT_TRUE(std::holds_alternative<veil::TwxpDatagram>(*got));
    EXPECT_EQ(std::get<veil::TwxpDatagram>(*got), datagram(2, "pong"));
  }
}

TEST(PeerUdpV2Packets, PathChallengeIsAnsweredWithTheToken) {
  const auto keys = keys_for();
  auto owner = client_owner(keys);
  ServerUdpV2Session server(keys);
  std::array<std::uint8_t, 16> token{};
  token.fill(0x5A);
  auto challenge = server.seal(veil::kPathControlAssociation, path_control_message(veil::kPathChallenge, token));
  ASSERT_TRUE(challenge.ok());
  auto got = veil::open_udp_v2_packet(*owner, *challenge, velt::testing::real_clock().now());
  ASSERT_TRUE(got.ok()) << got.error().display();
  ASSERT_TRUE(std::holds_alternative<veil::UdpV2PathChallengeAnswer>(*got));
  auto answer = server.open(std::get<veil::UdpV2PathChallengeAnswer>(*got).packet);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->association, veil::kPathControlAssociation);
  EXPECT_EQ(answer->payload, path_control_message(veil::kPathResponse, token));
}

TEST(PeerUdpV2Packets, ServerRefusesWhatItMust) {
  const auto keys = keys_for();
  auto owner = client_owner(keys);
  const auto wire = *veil::encode_twxp_datagram(datagram(3, "x"));
  const base::Bytes good = *veil::seal_udp_v2_packet(*owner, 3, wire);
  struct Case {
    const char* name;
    base::Bytes packet;
    const char* error;
  };
  auto changed = [&](std::size_t at) {
    base::Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  std::vector<Case> cases{
      {"short", base::Bytes(good.begin(), good.begin() + 50), "packet of 50 bytes"},
      {"routing tag", changed(0), "routing tag"},
      {"key epoch", changed(19), "key epoch 0"},
      {"packet number", changed(26), "authentication failed"},
      {"ciphertext", changed(30), "authentication failed"},
      {"tag", changed(good.size() - 1), "authentication failed"},
  };
  // (Epoch 1 with its low bit flipped reads as 0; packet number 1 with bit 8 set is 257.)
  for (const auto& c : cases) {
    ServerUdpV2Session server(keys);
    auto r = server.open(c.packet);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // The server's own packets are not client packets: the direction differs.
  ServerUdpV2Session server(keys);
  auto own = server.seal(3, wire);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(server.open(*own).error(), "authentication failed");
  // A packet opens once.
  ASSERT_TRUE(server.open(good).ok());
  EXPECT_EQ(server.open(good).error(), "replayed packet");
}

TEST(PeerUdpV2Packets, ReplayWindow) {
  const auto keys = keys_for();
  auto owner = client_owner(keys);
  std::vector<base::Bytes> sent;
  for (int i = 0; i < 200; ++i) sent.push_back(*veil::seal_udp_v2_packet(*owner, 4, base::Bytes{1}));
  ServerUdpV2Session server(keys);
  // Numbers 1..200: take 200 first, then 72 is too old and 73 still fits.
  ASSERT_TRUE(server.open(sent[199]).ok());
  EXPECT_EQ(server.open(sent[71]).error(), "packet too old");
  EXPECT_TRUE(server.open(sent[72]).ok());
  EXPECT_EQ(server.open(sent[72]).error(), "replayed packet");
  EXPECT_TRUE(server.open(sent[150]).ok());
}

}  // namespace
}  // namespace velt::peer
