/*
 * Tests the two ends of raw packet handling: parse_ipv4_packet, which takes bytes to a view or to
 * nothing, and build_ipv4_udp_packet, which takes addresses, ports and a payload to finished
 * bytes. The parser gets hand-made packets that are spoiled in one respect at a time. The
 * builder's output is read back at fixed offsets, and its checksums are compared with reference
 * sums or literal bytes. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tun_test_packets.hpp"
#include "velt/tun/ipv4.hpp"
#include "velt/tun/udp_packet.hpp"

namespace velt::tun {
namespace {

using namespace velt::tun::testing;

struct DropCase {
  std::string name;
  // Edits a well-formed packet in place and may also resize it, so a case has to keep the other
  // fields consistent if it is to test one check alone.
  std::function<void(std::vector<std::uint8_t>&)> spoil;
  bool accepted;
};

TEST(IngressFilter, Ipv4ChecksDropOrAccept) {
  // Most cases start from a 31-byte packet: 20 of IPv4 header, 8 of UDP header, 3 of data. The
  // 0x4F case claims a 60-byte header and sets both the size and the total length to 40, so only
  // the header length is wrong. The last two cases need the size checked before any header byte is
  // read.
  const std::vector<DropCase> cases = {
      {"plain UDP packet", [](auto&) {}, true},
      {"don't-fragment and reserved bits are not looked at", [](auto& p) { p[6] = 0xC0; }, true},
      {"bytes after the total length are ignored", [](auto& p) { p.push_back(0xAA); }, true},
      {"version 6", [](auto& p) { p[0] = 0x65; }, false},
      {"version 5", [](auto& p) { p[0] = 0x55; }, false},
      {"more-fragments flag", [](auto& p) { p[6] = 0x20; }, false},
      {"fragment offset high bits", [](auto& p) { p[6] = 0x01; }, false},
      {"fragment offset low byte", [](auto& p) { p[7] = 0x01; }, false},
      {"header length below 20", [](auto& p) { p[0] = 0x44; }, false},
      {"header length beyond the packet", [](auto& p) { p[0] = 0x4F; p.resize(40); put16(p, 2, 40); }, false},
      {"total length beyond the packet", [](auto& p) { put16(p, 2, static_cast<unsigned>(p.size() + 1)); }, false},
      {"total length below the header", [](auto& p) { put16(p, 2, 19); }, false},
      {"shorter than 20 bytes", [](auto& p) { p.resize(19); }, false},
      {"empty", [](auto& p) { p.clear(); }, false},
  };
  for (const auto& c : cases) {
    auto packet = udp_packet(ip(10, 7, 0, 2), 5000, ip(198, 51, 100, 1), 53, {1, 2, 3});
    c.spoil(packet);
    auto view = parse_ipv4_packet(packet);
    EXPECT_EQ(view.has_value(), c.accepted) << c.name;
    // A packet that was wrongly accepted has already failed the check above; its fields have no
    // expected values.
    if (view && c.accepted) {
      EXPECT_EQ(view->source, ip(10, 7, 0, 2)) << c.name;
      EXPECT_EQ(view->destination, ip(198, 51, 100, 1)) << c.name;
      EXPECT_EQ(view->protocol, 17) << c.name;
      // The IP payload still includes the UDP header: 8 + 3 bytes, even with a trailing byte
      // appended.
      EXPECT_EQ(view->payload.size(), 11u) << c.name;
    }
  }
}

TEST(IngressFilter, PayloadEndsAtTotalLengthAndStartsAfterOptions) {
  auto packet = ipv4_packet(ip(10, 7, 0, 2), ip(1, 2, 3, 4), 6, std::vector<std::uint8_t>(12, 0x55));
  // Four bytes of options: header length 24.
  packet.insert(packet.begin() + 20, {1, 1, 1, 0});
  // Version 4 with a header of six 32-bit words, 24 bytes; without this the options would count as
  // payload.
  packet[0] = 0x46;
  put16(packet, 2, 24 + 10);  // the last two payload bytes lie beyond the total length
  auto view = parse_ipv4_packet(packet);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->protocol, 6);
  ASSERT_EQ(view->payload.size(), 10u);
  // Comparing pointers shows that the view refers into the packet's own buffer, so it must not
  // outlive the packet or a reallocation of it.
  EXPECT_EQ(view->payload.data(), packet.data() + 24);
}

// A payload whose UDP checksum comes out as exactly 0: the 2-byte payload
// word makes the sum 0xFFFF.
std::vector<std::uint8_t> payload_with_zero_checksum(std::uint32_t src, unsigned sport, std::uint32_t dst,
                                                     unsigned dport) {
  // The UDP pseudo-header: both addresses, a zero byte, protocol 17 and the UDP length, 8 + 2 =
  // 10.
  std::vector<std::uint8_t> words = {
      static_cast<std::uint8_t>(src >> 24), static_cast<std::uint8_t>(src >> 16), static_cast<std::uint8_t>(src >> 8),
      static_cast<std::uint8_t>(src),       static_cast<std::uint8_t>(dst >> 24), static_cast<std::uint8_t>(dst >> 16),
      static_cast<std::uint8_t>(dst >> 8),  static_cast<std::uint8_t>(dst),       0,
      17,                                   0,                                    10};
  // The zero payload holds the place of the word to be found and adds nothing to the sum.
  auto header = udp_segment(sport, dport, {0, 0});
  words.insert(words.end(), header.begin(), header.end());
  // reference_checksum is the complement of the folded sum.
  unsigned folded = 0xFFFFu - reference_checksum(words);
  unsigned w = 0xFFFFu - folded;
  return {static_cast<std::uint8_t>(w / 256), static_cast<std::uint8_t>(w % 256)};
}

TEST(UdpPacket, HeadersAndChecksumsMatchAnIndependentComputation) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> payload;
  };
  std::vector<std::uint8_t> big(1400);
  // The byte values repeat only after 256 positions, so a payload shifted by a few bytes would not
  // compare equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::vector<Case> cases = {
      {"empty", {}},
      {"odd length", {0xDE, 0xAD, 0xBE}},
      {"even length", {'h', 'e', 'l', 'l', 'o', '!'}},
      {"all ones", std::vector<std::uint8_t>(64, 0xFF)},
      {"1400 bytes", big},
  };
  for (const auto& c : cases) {
    auto p = build_ipv4_udp_packet(ip(198, 51, 100, 1), 9999, ip(10, 7, 0, 2), 40000, c.payload);
    ASSERT_EQ(p.size(), c.payload.size() + 28) << c.name;
    EXPECT_EQ(p[0], 0x45) << c.name;
    EXPECT_EQ(p[1], 0) << c.name;
    EXPECT_EQ(get16(p, 2), c.payload.size() + 28) << c.name;
    EXPECT_EQ(get16(p, 4), 0u) << c.name;
    // Don't-fragment set, with no more-fragments flag and offset 0.
    EXPECT_EQ(get16(p, 6), 0x4000u) << c.name;
    EXPECT_EQ(p[8], 64) << c.name;
    EXPECT_EQ(p[9], 17) << c.name;
    EXPECT_EQ(get32(p, 12), ip(198, 51, 100, 1)) << c.name;
    EXPECT_EQ(get32(p, 16), ip(10, 7, 0, 2)) << c.name;
    std::vector<std::uint8_t> header(p.begin(), p.begin() + 20);
    unsigned ip_checksum = get16(header, 10);
    // The header checksum is defined with its own field taken as zero, so the copy is cleared
    // after the value has been read.
    put16(header, 10, 0);
    EXPECT_EQ(ip_checksum, reference_checksum(header)) << c.name;
    EXPECT_EQ(get16(p, 20), 9999u) << c.name;
    EXPECT_EQ(get16(p, 22), 40000u) << c.name;
    EXPECT_EQ(get16(p, 24), c.payload.size() + 8) << c.name;
    // Plain equality fits only payloads whose computed checksum is not 0; one that gives 0 is sent
    // as 0xFFFF and has its own test below.
    EXPECT_EQ(get16(p, 26), reference_udp_checksum(p)) << c.name;
    EXPECT_TRUE(std::equal(c.payload.begin(), c.payload.end(), p.begin() + 28)) << c.name;
  }
}

TEST(UdpPacket, KnownVector) {
  // 10.0.0.1:1234 -> 10.0.0.2:80, payload "hi"; the checksums (IPv4 0x26cd,
  // UDP 0x7e4c) were computed with a short Python one's-complement sum over
  // the same words.
  const std::vector<std::uint8_t> payload = {'h', 'i'};
  auto p = build_ipv4_udp_packet(ip(10, 0, 0, 1), 1234, ip(10, 0, 0, 2), 80, payload);
  // Without the checksum field the IPv4 header words fold to 0xD932, whose complement is 0x26CD;
  // the UDP words with the pseudo-header give 0x81B3, hence 0x7E4C.
  const std::vector<std::uint8_t> expected = {0x45, 0x00, 0x00, 0x1e, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                              0x26, 0xcd, 0x0a, 0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x02,
                                              0x04, 0xd2, 0x00, 0x50, 0x00, 0x0a, 0x7e, 0x4c, 'h',  'i'};
  EXPECT_EQ(p, expected);
}

// In UDP over IPv4 a checksum field of 0 means that none was computed, so a real result of 0 has
// to travel as 0xFFFF, its equal in one's-complement arithmetic.
TEST(UdpPacket, ComputedZeroChecksumIsSentAsAllOnes) {
  const auto src = ip(198, 51, 100, 7);
  const auto dst = ip(10, 7, 0, 2);
  auto payload = payload_with_zero_checksum(src, 53, dst, 33000);
  auto p = build_ipv4_udp_packet(src, 53, dst, 33000, payload);
  // The independent computation yields 0 ...
  ASSERT_EQ(reference_udp_checksum(p), 0u);
  // ... and the packet carries 0xFFFF.
  EXPECT_EQ(get16(p, 26), 0xFFFFu);
}

TEST(UdpPacket, EmptyPayloadIsTwentyEightBytes) {
  auto p = build_ipv4_udp_packet(ip(1, 1, 1, 1), 1, ip(2, 2, 2, 2), 2, {});
  EXPECT_EQ(p.size(), 28u);
  // The UDP length counts its own 8-byte header, so it is not 0 even without data.
  EXPECT_EQ(get16(p, 24), 8u);
}

TEST(UdpPacket, LargestPayloadFillsA65535BytePacket) {
  // The sizes below hold only if kMaxUdpPayload is 65535 - 28 = 65507; one byte more would not fit
  // the 16-bit total length.
  std::vector<std::uint8_t> payload(kMaxUdpPayload, 0x5A);
  auto p = build_ipv4_udp_packet(ip(1, 1, 1, 1), 1, ip(2, 2, 2, 2), 2, payload);
  EXPECT_EQ(p.size(), 65535u);
  EXPECT_EQ(get16(p, 2), 65535u);
  // The odd payload length needs a zero pad byte in the sum, and the many 0x5A5A words carry far
  // past 16 bits before folding.
  EXPECT_EQ(get16(p, 26), reference_udp_checksum(p));
}

}  // namespace
}  // namespace velt::tun
