/*
 * Exercises the v2 UDP packet path by playing the server with raw EVP against one client-side
 * owner. A packet is a 28-byte clear header (16-byte routing tag, 4-byte epoch, 8-byte number)
 * followed by a sealed body of association, flags, length and payload, with a 16-byte tag. Each
 * direction has its own key and nonce prefix. Outgoing packets draw from one counter in the owner,
 * whatever the association, while incoming ones pass a replay window kept per association. The
 * cases therefore depend on order: a number that has been accepted cannot be used again on the
 * same association.
 */
#include "velt/veil/native_udp.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "native_udp_test_support.hpp"

namespace velt::veil {

// Moves an owner's packet counter, to reach its end without 2^64 packets.
struct NativeUdpOwnerTestAccess {
  // The value is the next number to hand out, not the last one used: after setting UINT64_MAX, one
  // more seal still succeeds.
  static void set_counter(NativeUdpOwner& owner, std::uint64_t next) { owner.next_number_ = next; }
};

namespace {

using base::Bytes;
using base::ByteSpan;
using testing::be;
using testing::concat;
using testing::evp_open;
using testing::evp_seal;

constexpr std::uint32_t kEpoch = 6;

// Counts upward from start, so 0x80 gives 0x80 to 0x9F. A start above 0xE0 would wrap past 0xFF.
std::array<std::uint8_t, 32> filled32(std::uint8_t start) {
  std::array<std::uint8_t, 32> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(start + i);
  return a;
}

// Fixed key material: client key 00..1F, server key 80..9F, routing tag A0..AF,
// epoch 6, prefixes C1C2C3C4 (client) and 5A5B5C5D (server).
class NativeUdpTest : public ::testing::Test {
 protected:
  // The two directions share no key or prefix byte, so using the wrong side's material cannot pass
  // unnoticed.
  NativeUdpTest() {
    UdpV2KeyState keys;
    keys.client_key = filled32(0x00);
    keys.server_key = filled32(0x80);
    for (std::size_t i = 0; i < 16; ++i) keys.routing_tag[i] = static_cast<std::uint8_t>(0xA0 + i);
    keys.key_epoch = kEpoch;
    keys.client_nonce_prefix = {0xC1, 0xC2, 0xC3, 0xC4};
    keys.server_nonce_prefix = {0x5A, 0x5B, 0x5C, 0x5D};
    client_key = keys.client_key;
    server_key = keys.server_key;
    routing_tag = keys.routing_tag;
    // Although declared further down, now already has its value: default member initializers run
    // before the constructor body. The session ends one hour after it.
    owner = NativeUdpOwner::create(keys, now + std::chrono::hours(1));
  }

  // The clear header is part of the authenticated data, so changing its number or epoch breaks the
  // tag. The direction byte keeps a packet of one side from passing as one of the other.
  static Bytes aad(std::uint8_t direction, ByteSpan header) {
    return concat({base::as_bytes(kUdpV2AadLabel), Bytes{direction}, header});
  }

  // Decrypts a packet the owner sealed, the way the server would.
  std::optional<Bytes> server_opens(ByteSpan packet) const {
    const ByteSpan header = packet.first(28);
    // The prefix is not sent. The receiver must know it and join it to the 8 number bytes at
    // offset 20 to get the 12-byte nonce.
    const Bytes nonce = concat({Bytes{0xC1, 0xC2, 0xC3, 0xC4}, Bytes(header.begin() + 20, header.end())});
    return evp_open(client_key, nonce, aad(0, header), packet.subspan(28));
  }

  // A packet as the server would send it; every part can be bent.
  struct ServerPacket {
    // When empty, the fixture's own routing tag is used.
    std::optional<std::array<std::uint8_t, 16>> tag{};
    std::uint32_t epoch = kEpoch;
    std::uint64_t number = 1;
    std::uint32_t association = 8;
    std::uint8_t flags = 0;
    // When empty, the true payload size is declared; setting it makes the length field disagree
    // with the payload.
    std::optional<std::uint16_t> declared_len{};
    Bytes payload{};
    std::uint8_t direction = kUdpV2FromServer;
    // Switches both the key and the nonce prefix to the client's, leaving the direction byte
    // alone, so each can be wrong independently.
    bool with_client_key = false;
  };
  Bytes server_packet(const ServerPacket& p) const {
    const auto tag = p.tag.value_or(routing_tag);
    // Built before sealing, since the header is also input to the additional data.
    const Bytes header = concat({tag, be(p.epoch, 4), be(p.number, 8)});
    const Bytes inner = concat({be(p.association, 4), Bytes{p.flags},
                                be(p.declared_len.value_or(static_cast<std::uint16_t>(p.payload.size())), 2), p.payload});
    const Bytes nonce = p.with_client_key ? concat({Bytes{0xC1, 0xC2, 0xC3, 0xC4}, be(p.number, 8)})
                                          : concat({Bytes{0x5A, 0x5B, 0x5C, 0x5D}, be(p.number, 8)});
    const auto& key = p.with_client_key ? client_key : server_key;
    return concat({header, evp_seal(key, nonce, aad(p.direction, header), inner)});
  }

  // This association sits inside the datagram, apart from the one in the packet body. A test can
  // make them differ to reach the mismatch check.
  static Bytes twxp(std::uint32_t association, Bytes payload) {
    auto encoded = encode_twxp_datagram({association, net::TargetAddr::ipv4({10, 0, 0, 1}), 53, std::move(payload)});
    EXPECT_TRUE(encoded.ok());
    return *encoded;
  }

  // Passes the fixture's fixed time, so the session cannot expire however long a test runs.
  base::Result<UdpV2Received, NativeUdpError> receive(ByteSpan packet) {
    return open_udp_v2_packet(*owner, packet, now);
  }
  // Reduces the outcome to one string for table checks. It is a real receive, so an accepted
  // packet also takes its number in the replay window.
  std::string receive_error(ByteSpan packet) {
    auto r = receive(packet);
    return r.ok() ? std::string("accepted") : r.error().display();
  }

  base::Clock::TimePoint now = base::Clock::TimePoint(std::chrono::hours(1000));
  std::array<std::uint8_t, 32> client_key{};
  std::array<std::uint8_t, 32> server_key{};
  std::array<std::uint8_t, 16> routing_tag{};
  std::shared_ptr<NativeUdpOwner> owner;
};

TEST_F(NativeUdpTest, SealedPacketDecryptsWithRawEvp) {
  const Bytes payload = {'h', 'e', 'l', 'l', 'o'};
  auto packet = seal_udp_v2_packet(*owner, 7, payload);
  ASSERT_TRUE(packet.ok()) << packet.error().display();
  // The overhead is 28 header bytes, 7 body bytes (4 association, 1 flags, 2 length) and 16 tag
  // bytes, 51 in all.
  ASSERT_EQ(packet->size(), 5u + 51u);
  EXPECT_EQ(Bytes(packet->begin(), packet->begin() + 16), Bytes(routing_tag.begin(), routing_tag.end()));
  // Epoch 6 in four bytes, then packet number 1 in eight: numbering starts at 1, and 0 is refused
  // on receipt.
  EXPECT_EQ(Bytes(packet->begin() + 16, packet->begin() + 28), (Bytes{0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 1}));
  auto plain = server_opens(*packet);
  ASSERT_TRUE(plain) << "raw EVP rejected the packet";
  // Association 7, flags 0, length 0x0005, then the five payload bytes.
  EXPECT_EQ(*plain, (Bytes{0, 0, 0, 7, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'}));

  // The same plaintext sealed independently gives the same bytes: the
  // packet is fully determined by key, nonce, AAD and plaintext.
  const Bytes header(packet->begin(), packet->begin() + 28);
  const Bytes expected = concat({header, evp_seal(client_key, concat({Bytes{0xC1, 0xC2, 0xC3, 0xC4}, be(1, 8)}),
                                                  aad(0, header), *plain)});
  EXPECT_EQ(*packet, expected);
}

TEST_F(NativeUdpTest, PacketNumbersRunAcrossAssociations) {
  for (std::uint64_t n = 1; n <= 5; ++n) {
    // The associations used are 101, 102, 100, 101, 102. Numbers still run 1 to 5, since a counter
    // per association would repeat nonces under the shared client key.
    auto packet = seal_udp_v2_packet(*owner, static_cast<std::uint32_t>(100 + n % 3), {});
    ASSERT_TRUE(packet.ok());
    EXPECT_EQ(Bytes(packet->begin() + 20, packet->begin() + 28), be(n, 8));
    ASSERT_TRUE(server_opens(*packet));
  }
  EXPECT_EQ(owner->next_packet_number(), 6u);
}

TEST_F(NativeUdpTest, SizeLimitsAndRefusalsConsumeNoNumber) {
  // 65456 + 51 = 65507, the largest payload a UDP datagram over IPv4 can carry (65535 - 20 - 8).
  auto largest = seal_udp_v2_packet(*owner, 1, Bytes(65456, 0x42));
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest->size(), 65507u);
  ASSERT_TRUE(server_opens(*largest));

  auto too_large = seal_udp_v2_packet(*owner, 1, Bytes(65457, 0x42));
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().display(),
            "Native UDP v2 packet rejected: PayloadTooLarge { actual: 65457, maximum: 65456 }");
  auto zero = seal_udp_v2_packet(*owner, 0, {});
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().display(), "Native UDP v2 packet rejected: ZeroAssociationId");

  auto next = seal_udp_v2_packet(*owner, 1, {});
  ASSERT_TRUE(next.ok());
  // Number 2 directly follows the largest packet's number 1, so neither refusal used one up. Both
  // checks must come before a number is taken.
  EXPECT_EQ(Bytes(next->begin() + 20, next->begin() + 28), be(2, 8));
}

TEST_F(NativeUdpTest, CounterEndsAfterTheLastNumber) {
  NativeUdpOwnerTestAccess::set_counter(*owner, UINT64_MAX);
  auto last = seal_udp_v2_packet(*owner, 1, {});
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(Bytes(last->begin() + 20, last->begin() + 28), be(UINT64_MAX, 8));
  // No number is left, so the optional is empty; it does not show a wrapped 0.
  EXPECT_FALSE(owner->next_packet_number());
  auto after = seal_udp_v2_packet(*owner, 1, {});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), NativeUdpError::packet(UdpV2PacketError::packet_counter_exhausted()));
  // Exhausted stays exhausted: the wrap never hands out 0 or 1 again.
  EXPECT_EQ(seal_udp_v2_packet(*owner, 1, {}).error().display(),
            "Native UDP v2 packet rejected: PacketCounterExhausted");
  EXPECT_FALSE(owner->next_packet_number());
}

TEST_F(NativeUdpTest, ThreadsRacingForTheLastNumbersTakeEachOnce) {
  // 64 numbers are left and 8 threads try 16 seals each: exactly the 64 last
  // numbers go out, once each, and every other attempt finds the end.
  constexpr int kThreads = 8;
  constexpr int kTries = 16;
  constexpr std::uint64_t kLeft = 64;
  // The next number is UINT64_MAX - 63, which leaves 64 values with UINT64_MAX itself included.
  NativeUdpOwnerTestAccess::set_counter(*owner, UINT64_MAX - kLeft + 1);
  std::vector<std::vector<std::uint64_t>> taken(kThreads);
  std::vector<int> exhausted(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTries; ++i) {
        auto packet = seal_udp_v2_packet(*owner, 1, {});
        if (!packet) {
          // Only exhaustion is counted. Any other error would leave the refusal total below the
          // expected value.
          if (packet.error() == NativeUdpError::packet(UdpV2PacketError::packet_counter_exhausted())) ++exhausted[t];
          continue;
        }
        std::uint64_t n = 0;
        // Bytes 20 to 27 hold the packet number, most significant byte first.
        for (int k = 20; k < 28; ++k) n = (n << 8) | (*packet)[k];
        taken[t].push_back(n);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::uint64_t> all;
  int refused = 0;
  for (int t = 0; t < kThreads; ++t) {
    all.insert(all.end(), taken[t].begin(), taken[t].end());
    refused += exhausted[t];
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kLeft);
  // Entry 0 must be UINT64_MAX - 63 and entry 63 must be UINT64_MAX, which rules out gaps and
  // repeats together.
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], UINT64_MAX - kLeft + 1 + i);
  // 8 * 16 = 128 attempts less 64 successes leaves 64 refusals.
  EXPECT_EQ(refused, kThreads * kTries - static_cast<int>(kLeft));
  EXPECT_FALSE(owner->next_packet_number());
}

TEST_F(NativeUdpTest, ReceiveRulesInOrder) {
  std::array<std::uint8_t, 16> wrong_tag = routing_tag;
  wrong_tag[15] ^= 1;
  Bytes flipped_body = server_packet({.payload = twxp(8, {1})});
  // Index 30 lies in the encrypted association field (28 to 31), yet the error is a failed
  // authentication: no inner field is judged before the tag is verified.
  flipped_body[30] ^= 0x01;
  Bytes flipped_tag = server_packet({.payload = twxp(8, {1})});
  flipped_tag.back() ^= 0x80;
  Bytes other_number = server_packet({.number = 5, .payload = twxp(8, {1})});
  other_number[27] = 6;  // packet number 6 in the header, sealed under 5
  // At 16 + 4 + 8 + 30 = 58 bytes it passes the size check, and its body could never decrypt.
  // Getting the epoch error shows that the epoch is compared first.
  Bytes garbage_body = concat({routing_tag, be(7, 4), be(1, 8), Bytes(30, 0xEE)});

  struct Case {
    const char* name;
    Bytes packet;
    std::string error;
  };
  // Rows run from outer checks to inner ones. The flags and declared-length rows both use
  // association 8 and number 1, and neither reports a duplicate, so a malformed body takes no
  // replay slot. The last three get past the replay step before failing, so each needs a number of
  // its own.
  const Case cases[] = {
      {"50 bytes", Bytes(50, 0), "Native UDP v2 packet rejected: WireTooShort { actual: 50, minimum: 51 }"},
      {"65508 bytes", Bytes(65508, 0), "Native UDP v2 packet rejected: WireTooLarge { actual: 65508, maximum: 65507 }"},
      {"routing tag", server_packet({.tag = wrong_tag, .payload = twxp(8, {1})}),
       "Native UDP v2 packet rejected: UnexpectedRoutingTag"},
      {"epoch before decryption", garbage_body,
       "Native UDP v2 packet rejected: UnexpectedKeyEpoch { expected: 6, actual: 7 }"},
      {"packet number 0", server_packet({.number = 0, .payload = twxp(8, {1})}),
       "Native UDP v2 packet rejected: ZeroPacketNumber"},
      {"flipped ciphertext", flipped_body, "Native UDP v2 packet rejected: AuthenticationFailed"},
      {"flipped tag", flipped_tag, "Native UDP v2 packet rejected: AuthenticationFailed"},
      {"other packet number", other_number, "Native UDP v2 packet rejected: AuthenticationFailed"},
      {"client direction byte", server_packet({.payload = twxp(8, {1}), .direction = kUdpV2FromClient}),
       "Native UDP v2 packet rejected: AuthenticationFailed"},
      {"client key", server_packet({.payload = twxp(8, {1}), .with_client_key = true}),
       "Native UDP v2 packet rejected: AuthenticationFailed"},
      {"inner association 0", server_packet({.association = 0, .payload = twxp(8, {1})}),
       "Native UDP v2 packet rejected: ZeroAssociationId"},
      {"flags", server_packet({.flags = 3, .payload = twxp(8, {1})}), "Native UDP v2 packet rejected: ReservedFlags(3)"},
      {"declared 10 of 12", server_packet({.declared_len = 10, .payload = Bytes(12, 1)}),
       "Native UDP v2 packet rejected: PayloadLengthMismatch { declared: 10, actual: 12 }"},
      {"51 bytes: empty payload reaches the datagram decoder", server_packet({.number = 2}),
       "Native UDP v2 application rejected: empty TWXP payload"},
      {"bad datagram", server_packet({.number = 3, .payload = {0, 0, 0, 8, 0x02}}),
       "Native UDP v2 application rejected: unknown TWXP address type 0x02"},
      {"association mismatch", server_packet({.number = 4, .payload = twxp(9, {1})}),
       "Native UDP v2 association mismatch (outer=8, inner=9)"},
  };
  // Table order matters, because all rows share one owner and its replay state.
  for (const auto& c : cases) EXPECT_EQ(receive_error(c.packet), c.error) << c.name;

  // The packet that failed after the anti-replay step stays recorded.
  EXPECT_EQ(receive_error(server_packet({.number = 4, .payload = twxp(8, {1})})),
            "Native UDP v2 replay rejected: Replay(Duplicate)");

  // Number 11 is fresh on association 8, so all the failures above have left the session able to
  // deliver.
  auto delivered = receive(server_packet({.number = 11, .payload = twxp(8, {0xCA, 0xFE})}));
  ASSERT_TRUE(delivered.ok()) << delivered.error().display();
  const auto* datagram = std::get_if<TwxpDatagram>(&*delivered);
  ASSERT_NE(datagram, nullptr);
  EXPECT_EQ(datagram->assoc_id, 8u);
  EXPECT_EQ(datagram->port, 53);
  EXPECT_EQ(datagram->payload, (Bytes{0xCA, 0xFE}));
}

TEST_F(NativeUdpTest, ExpiredSessionRefusesBeforeAnythingElse) {
  const Bytes good = server_packet({.payload = twxp(8, {1})});
  // The expiry instant itself already counts as expired.
  EXPECT_EQ(open_udp_v2_packet(*owner, good, owner->expires_at()).error().display(),
            "Native UDP v2 canonical session has expired");
  // Three bytes would otherwise be reported as too short, so this error shows that expiry is
  // tested before size.
  EXPECT_EQ(open_udp_v2_packet(*owner, Bytes(3, 0), owner->expires_at() + std::chrono::seconds(1)).error().debug(),
            "Expired");
  // The same packet that was refused above is accepted one nanosecond before expiry: the earlier
  // refusal neither recorded its number nor closed the session.
  EXPECT_TRUE(open_udp_v2_packet(*owner, good, owner->expires_at() - std::chrono::nanoseconds(1)).ok());
}

TEST_F(NativeUdpTest, ReplayWindowEdges) {
  // Uses one association both outside and inside, so the mismatch check never interferes and only
  // the replay decision varies.
  auto deliver = [&](std::uint32_t association, std::uint64_t number) {
    return receive_error(server_packet({.number = number, .association = association, .payload = twxp(association, {})}));
  };
  EXPECT_EQ(deliver(8, 10), "accepted");
  // A lower number arriving late is fine as long as it is inside the window and unseen.
  EXPECT_EQ(deliver(8, 9), "accepted");
  EXPECT_EQ(deliver(8, 10), "Native UDP v2 replay rejected: Replay(Duplicate)");
  EXPECT_EQ(deliver(8, 9), "Native UDP v2 replay rejected: Replay(Duplicate)");
  EXPECT_EQ(deliver(8, 200), "accepted");
  // The window covers the newest number and the 127 below it. With 200 newest, 72 is 128 behind
  // and too old, while 73 is 127 behind and still fits.
  EXPECT_EQ(deliver(8, 72), "Native UDP v2 replay rejected: Replay(TooOld)");
  EXPECT_EQ(deliver(8, 73), "accepted");
  EXPECT_EQ(deliver(8, 73), "Native UDP v2 replay rejected: Replay(Duplicate)");
  // A jump of more than 127 clears the window: 200 is forgotten, 329 is kept.
  EXPECT_EQ(deliver(8, 329), "accepted");
  // 329 - 127 = 202 is now the oldest number allowed, so 201 falls just outside.
  EXPECT_EQ(deliver(8, 202), "accepted");
  EXPECT_EQ(deliver(8, 201), "Native UDP v2 replay rejected: Replay(TooOld)");
  // Associations keep separate windows.
  EXPECT_EQ(deliver(9, 10), "accepted");
  EXPECT_EQ(deliver(9, 10), "Native UDP v2 replay rejected: Replay(Duplicate)");
}

TEST_F(NativeUdpTest, SixtyFifthAssociationIsRefused) {
  for (std::uint32_t a = 1; a <= 64; ++a) {
    // Number 1 is accepted 64 times because each association has its own window.
    ASSERT_EQ(receive_error(server_packet({.number = 1, .association = a, .payload = twxp(a, {})})), "accepted") << a;
  }
  // A new association is refused once 64 are tracked; none of the existing ones is dropped to make
  // room.
  EXPECT_EQ(receive_error(server_packet({.number = 1, .association = 65, .payload = twxp(65, {})})),
            "Native UDP v2 replay rejected: AssociationCapacityExceeded { capacity: 64 }");
  for (std::uint32_t a = 1; a <= 64; ++a) {
    // Number 2 is accepted on all 64, so the refusal disturbed no existing window.
    ASSERT_EQ(receive_error(server_packet({.number = 2, .association = a, .payload = twxp(a, {})})), "accepted") << a;
  }
}

TEST_F(NativeUdpTest, PathChallengeIsAnsweredOnThePathAssociation) {
  std::array<std::uint8_t, 16> token{};
  for (std::size_t i = 0; i < 16; ++i) token[i] = static_cast<std::uint8_t>(0x30 + i);
  // Opcode 1 followed by the 16-byte token, 17 bytes in total.
  const Bytes challenge = concat({Bytes{1}, token});
  ASSERT_TRUE(seal_udp_v2_packet(*owner, 5, {}).ok());  // packet number 1 used

  // The incoming number is 1 as well, although the owner has already sent its own number 1: the
  // two directions are numbered separately.
  auto r = receive(server_packet({.number = 1, .association = kPathControlAssociation, .payload = challenge}));
  ASSERT_TRUE(r.ok()) << r.error().display();
  const auto* answer = std::get_if<UdpV2PathChallengeAnswer>(&*r);
  ASSERT_NE(answer, nullptr);
  // The answer takes the next number from the same counter as ordinary packets, so it cannot reuse
  // a nonce.
  EXPECT_EQ(Bytes(answer->packet.begin() + 20, answer->packet.begin() + 28), be(2, 8));
  auto plain = server_opens(answer->packet);
  ASSERT_TRUE(plain);
  // Association 0xFFFFFFFF, flags 0, length 0x0011 = 17, opcode 2, then the token echoed
  // unchanged.
  EXPECT_EQ(*plain, concat({Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x11, 0x02}, token}));

  auto response = receive(server_packet({.number = 2, .association = kPathControlAssociation,
                                         .payload = concat({Bytes{2}, token})}));
  ASSERT_TRUE(response.ok());
  // A response ends the exchange: the caller gets the token and no packet to send.
  ASSERT_NE(std::get_if<UdpV2PathResponse>(&*response), nullptr);
  EXPECT_EQ(std::get<UdpV2PathResponse>(*response).token, token);

  struct Case {
    Bytes payload;
    std::string error;
  };
  // The first case has 1 + 15 = 16 bytes. Its opcode is valid, so only the length can be at fault;
  // the other two have the right length and fail on content.
  const Case cases[] = {
      {concat({Bytes{1}, Bytes(token.begin(), token.end() - 1)}),
       "Native UDP v2 path control rejected: WrongLength { actual: 16, expected: 17 }"},
      {concat({Bytes{1}, Bytes(16, 0)}), "Native UDP v2 path control rejected: ZeroToken"},
      {concat({Bytes{3}, token}), "Native UDP v2 path control rejected: UnknownOpcode(3)"},
  };
  // Every case gets a fresh number above those used so far, so a replay error cannot hide the path
  // control error.
  std::uint64_t number = 10;
  for (const auto& c : cases) {
    EXPECT_EQ(receive_error(server_packet({.number = number++, .association = kPathControlAssociation,
                                           .payload = c.payload})),
              c.error);
  }
}

TEST_F(NativeUdpTest, EightThreadsSealUniqueConsecutiveNumbers) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10000;
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Bytes payload(16, static_cast<std::uint8_t>(t));
      seen[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) {
        auto packet = seal_udp_v2_packet(*owner, static_cast<std::uint32_t>(t + 1), payload);
        // A thread that fails just stops; the size check after the join then reports the missing
        // packets.
        if (!packet) return;
        std::uint64_t n = 0;
        for (int k = 20; k < 28; ++k) n = (n << 8) | (*packet)[k];
        seen[t].push_back(n);
      }
    });
  }
  // Meanwhile, opening on this thread shares the owner too.
  for (std::uint64_t n = 1; n <= 200; ++n) {
    // Incoming numbers 1 to 200 overlap those being sealed at the same moment. They must neither
    // be refused nor disturb the outgoing counter.
    ASSERT_EQ(receive_error(server_packet({.number = n, .payload = twxp(8, {})})), "accepted");
  }
  for (auto& th : threads) th.join();
  std::vector<std::uint64_t> all;
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<std::size_t>(kPerThread));
    // Each thread sees its own numbers rise, even though other threads take values in between.
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // The 80000 sorted numbers must be exactly 1 to 80000: a lost number or a repeat shifts an entry
  // away from i + 1.
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
}


TEST_F(NativeUdpTest, ConcurrentSealsAllOpenUnderTheirOwnNumbers) {
  // Threads seal on the owner's contexts at the same time: each packet must
  // open under the number in its own header and carry its own plaintext.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1500;
  // Packets are kept and opened only after the join, so the threads spend their time sealing at
  // once, which gives interference the best chance to appear.
  std::vector<std::vector<Bytes>> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      sealed[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) {
        // Sizes vary so that the contexts see different lengths back to back.
        const Bytes payload = concat({be(static_cast<std::uint64_t>(t), 1), be(static_cast<std::uint64_t>(i), 2),
                                      Bytes(static_cast<std::size_t>(i % 97), static_cast<std::uint8_t>(i))});
        auto packet = seal_udp_v2_packet(*owner, static_cast<std::uint32_t>(t + 1), payload);
        if (!packet) return;
        sealed[t].push_back(std::move(packet).value());
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<std::uint64_t> numbers;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(sealed[t].size(), static_cast<std::size_t>(kPerThread)) << "thread " << t;
    for (int i = 0; i < kPerThread; ++i) {
      const Bytes& packet = sealed[t][static_cast<std::size_t>(i)];
      // The nonce comes from the number in the packet's own header, so a packet sealed under a
      // different number than it shows would not open.
      const auto plain = server_opens(packet);
      ASSERT_TRUE(plain) << "thread " << t << " packet " << i << " does not open";
      // Rebuilt from t and i rather than stored, so a body that ended up in another thread's
      // packet is noticed.
      const Bytes payload = concat({be(static_cast<std::uint64_t>(t), 1), be(static_cast<std::uint64_t>(i), 2),
                                    Bytes(static_cast<std::size_t>(i % 97), static_cast<std::uint8_t>(i))});
      // For t = 2 and i = 100 the payload is 02 00 64 plus 100 % 97 = 3 bytes of 0x64, so the body
      // starts with association 3, flags 0 and length 6.
      ASSERT_EQ(*plain, concat({be(static_cast<std::uint64_t>(t + 1), 4), Bytes{0},
                                be(static_cast<std::uint64_t>(payload.size()), 2), payload}))
          << "thread " << t << " packet " << i;
      std::uint64_t n = 0;
      for (int k = 20; k < 28; ++k) n = (n << 8) | packet[static_cast<std::size_t>(k)];
      numbers.push_back(n);
    }
  }
  std::sort(numbers.begin(), numbers.end());
  for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i + 1) << "a number lost or used twice";
  // With 8 * 1500 = 12000 packets sealed, the next number must be 12001.
  EXPECT_EQ(owner->next_packet_number(), numbers.size() + 1);
}

}  // namespace
}  // namespace velt::veil
