/*
 * Exercises the legacy UDP path end to end: sealing, opening and receiving datagrams, checked
 * against an independent EVP implementation. A packet is the 5-byte magic TWLD1, a 4-byte nonce
 * prefix, an 8-byte big-endian counter, then the ciphertext and a 16-byte tag. The prefix and
 * counter together form the 12-byte nonce. The counter belongs to the process and not to an owner,
 * so tests compare it with a value read just before sealing, or start a new process to see its
 * first value.
 */
#include "velt/veil/native_udp_legacy.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "native_udp_test_support.hpp"

namespace velt::veil {
namespace {

using base::Bytes;
using base::ByteSpan;
using testing::be;
using testing::concat;
using testing::evp_open;
using testing::evp_seal;

// Gives a fixed, uneven pattern, so that swapped or shifted key bytes change the key. Byte 8, for
// example, is 0x11 * 1 + 8 = 0x19, and the largest, byte 27, is 0x66 + 27 = 0x81, so the cast cuts
// nothing off.
std::array<std::uint8_t, 32> legacy_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x11 * (i % 7) + i);
  return k;
}

// Target and port are constant here; ReceiveRules compares the decoded target with this same
// domain.
Bytes encoded_datagram(std::uint32_t association, Bytes payload) {
  auto e = encode_twxp_datagram({association, net::TargetAddr::from_domain("example.test"), 443, std::move(payload)});
  EXPECT_TRUE(e.ok());
  return *e;
}

TEST(LegacyNativeUdp, SealedDatagramDecryptsWithRawEvp) {
  auto owner = LegacyNativeUdpOwner::create(legacy_key());
  const Bytes plain = encoded_datagram(3, {1, 2, 3});
  // Read before sealing, because tests that ran earlier in this process may already have moved the
  // counter.
  const std::uint64_t counter = legacy_udp_next_counter();
  auto packet = seal_legacy_udp_datagram(*owner, plain);
  ASSERT_TRUE(packet.ok());
  // 17 bytes of clear header (5 + 4 + 8) come before the ciphertext, which is as long as the
  // plaintext, and 16 bytes of tag follow.
  ASSERT_EQ(packet->size(), 17 + plain.size() + 16);
  const auto prefix = legacy_udp_nonce_prefix();
  EXPECT_EQ(Bytes(packet->begin(), packet->begin() + 9),
            concat({base::as_bytes("TWLD1"), Bytes(prefix.begin(), prefix.end())}));
  EXPECT_EQ(Bytes(packet->begin() + 9, packet->begin() + 17), be(counter, 8));
  const auto key = legacy_key();
  // Bytes 5 to 16 are the nonce exactly as it travels. The additional data is empty, so the magic
  // is not covered by the tag and has to be compared separately.
  auto opened = evp_open(key, ByteSpan(*packet).subspan(5, 12), {}, ByteSpan(*packet).subspan(17));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);

  // The next datagram, from any owner, carries the next counter value.
  auto other = LegacyNativeUdpOwner::create(legacy_key());
  // Both owners hold the same key, so a counter kept per owner would repeat a nonce under one key.
  // Sharing it across the process prevents that.
  auto second = seal_legacy_udp_datagram(*other, plain);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Bytes(second->begin() + 9, second->begin() + 17), be(counter + 1, 8));
  EXPECT_NE(*second, *packet);
}

TEST(LegacyNativeUdp, FirstDatagramOfAProcessCarriesOne) {
  // The threadsafe style runs the test binary again for the child. The fast style would fork and
  // inherit a counter that earlier tests had advanced, and the first value would no longer be 1.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process starts with fresh process-wide state.
  EXPECT_EXIT(
      {
        auto owner = LegacyNativeUdpOwner::create(legacy_key());
        auto packet = seal_legacy_udp_datagram(*owner, Bytes{9});
        const bool one = packet.ok() && Bytes(packet->begin() + 9, packet->begin() + 17) == be(1, 8);
        std::_Exit(one ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LegacyNativeUdp, ReceiveRules) {
  auto owner = LegacyNativeUdpOwner::create(legacy_key());
  const auto key = legacy_key();
  // Prefix 1, 2, 3, 4 and counter 77 are made up by the test: the receiver takes the nonce from
  // the packet and does not compare it with its own prefix or counter.
  const Bytes nonce = concat({Bytes{1, 2, 3, 4}, be(77, 8)});
  auto server_datagram = [&](const Bytes& plain) {
    return concat({base::as_bytes("TWLD1"), nonce, evp_seal(key, nonce, {}, plain)});
  };
  Bytes tampered = server_datagram(encoded_datagram(4, {5}));
  // Index 20 is the fourth ciphertext byte, past the 17-byte header, so the header check passes
  // and only authentication can fail.
  tampered[20] ^= 0x04;
  Bytes other_magic = server_datagram(encoded_datagram(4, {5}));
  other_magic[0] = 'X';
  Bytes other_version = server_datagram(encoded_datagram(4, {5}));
  // Index 4 is the digit that ends the magic; a different digit is refused with the same error as
  // a different magic.
  other_version[4] = '2';
  Bytes legacy_su_magic = server_datagram(encoded_datagram(4, {5}));
  std::copy_n("TWSU1", 5, legacy_su_magic.begin());

  struct Case {
    const char* name;
    Bytes packet;
    std::string error;
  };
  // The cases follow the packet through the receiver. A bare 17-byte header is refused as a
  // header, while 20 and 32 bytes pass that check and fail decryption, being shorter than 17 + 16
  // = 33. The last two decrypt properly, so their errors come from the datagram decoder and reach
  // the caller unchanged.
  const Case cases[] = {
      {"17 bytes", concat({base::as_bytes("TWLD1"), Bytes(12, 0)}), "native UDP: invalid packet header"},
      {"other magic", other_magic, "native UDP: invalid packet header"},
      {"other version digit", other_version, "native UDP: invalid packet header"},
      {"the other magic", legacy_su_magic, "native UDP: invalid packet header"},
      {"20 bytes", concat({base::as_bytes("TWLD1"), Bytes(15, 0)}), "native UDP: decrypt failed"},
      {"32 bytes", concat({base::as_bytes("TWLD1"), Bytes(27, 0)}), "native UDP: decrypt failed"},
      {"tampered", tampered, "native UDP: decrypt failed"},
      {"no datagram inside", server_datagram({0, 0, 0, 1}), "truncated TWXP payload"},
      {"empty plaintext", server_datagram({}), "empty TWXP payload"},
  };
  for (const auto& c : cases) {
    auto r = receive_legacy_udp_datagram(*owner, c.packet);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
  }
  // The debug form is the display text wrapped in quotation marks.
  EXPECT_EQ(receive_legacy_udp_datagram(*owner, other_magic).error().debug(), "\"native UDP: invalid packet header\"");

  // The same nonce was already decrypted in the last two cases above, so this path accepts a
  // counter it has seen before.
  auto ok = receive_legacy_udp_datagram(*owner, server_datagram(encoded_datagram(4, {5, 6})));
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(ok->assoc_id, 4u);
  EXPECT_EQ(ok->target, net::TargetAddr::from_domain("example.test"));
  EXPECT_EQ(ok->payload, (Bytes{5, 6}));
}

TEST(LegacyNativeUdp, OwnSealedDatagramOpens) {
  auto owner = LegacyNativeUdpOwner::create(legacy_key());
  const Bytes plain = encoded_datagram(12, Bytes(1200, 0x33));
  auto packet = seal_legacy_udp_datagram(*owner, plain);
  ASSERT_TRUE(packet.ok());
  // Opening returns the plaintext without decoding it, unlike receiving, which goes on to parse
  // the datagram.
  auto opened = open_legacy_udp_datagram(*owner, *packet);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, plain);
}


TEST(LegacyNativeUdp, ThreadsSealAndOpenOnOneOwnerAtOnce) {
  // Sealing and opening share the owner's contexts across threads; every
  // datagram must open, under a counter value no other datagram carries.
  auto owner = LegacyNativeUdpOwner::create(legacy_key());
  const auto key = legacy_key();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000;
  // Each thread writes only to its own element, and the outer vectors keep their size while
  // threads run, so the test needs no lock of its own.
  std::vector<std::vector<std::uint64_t>> counters(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Lengths cycle from 1 to 61 and the fill byte depends on thread and step, so a mix-up
        // between threads shows up as wrong plaintext. For t = 7 and i = 999 the fill is 1216 mod
        // 256 = 192.
        const Bytes plain(static_cast<std::size_t>(1 + (i % 61)), static_cast<std::uint8_t>(t * 31 + i));
        auto packet = seal_legacy_udp_datagram(*owner, plain);
        if (!packet) {
          ++failures[t];
          continue;
        }
        auto opened = open_legacy_udp_datagram(*owner, *packet);
        // Opening with raw EVP as well catches a fault that sealing and opening share and that
        // would cancel out in a round trip.
        auto raw = evp_open(key, ByteSpan(*packet).subspan(5, 12), {}, ByteSpan(*packet).subspan(17));
        if (!opened || *opened != plain || !raw || *raw != plain) ++failures[t];
        std::uint64_t c = 0;
        // Rebuilds the big-endian counter from bytes 9 to 16, most significant byte first.
        for (int k = 9; k < 17; ++k) c = (c << 8) | (*packet)[static_cast<std::size_t>(k)];
        counters[t].push_back(c);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::uint64_t> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
    all.insert(all.end(), counters[t].begin(), counters[t].end());
  }
  // A failed seal records no counter, so the total is 8 * 1000 = 8000 only if every seal
  // succeeded.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::sort(all.begin(), all.end());
  // After sorting, equal values are neighbours, so one pass finds any repeat. Gaps between values
  // are not checked.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a counter value used twice";
}

}  // namespace
}  // namespace velt::veil
