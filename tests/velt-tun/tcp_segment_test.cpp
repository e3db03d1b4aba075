/*
 * Checks packet building, TCP header and SYN option parsing, MSS and window scale negotiation,
 * initial sequence numbers and wrapping sequence comparisons, without any connection or clock.
 * Built packets are read back at fixed offsets, the IPv4 header being bytes 0 to 19 and the TCP
 * header starting at byte 20. Checksums are verified by separate summing code here, so an error in
 * the builder's own sum cannot hide itself. The option test also feeds the builder's output to the
 * parsers, tying the two directions together.
 */
#include "velt/tun/tcp_segment.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace velt::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Big-endian read without a bounds check: at + 1 must lie inside the buffer, which is why the
// tests assert the packet size first.
std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }
std::uint32_t be32(const Bytes& b, std::size_t at) {
  // Widening before the shift matters: a byte of 0x80 or more shifted left by 24 as a plain int
  // would reach the sign bit.
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Independent check: the one's-complement sum over a header with its
// checksum in place is 0xFFFF.
std::uint32_t ones_sum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i < n; i += 2) {
    // A last odd byte counts as the high half of a word padded with zero. So when a sum is chained
    // over several pieces, only the final piece may have an odd length.
    sum += static_cast<std::uint32_t>(p[i] << 8) | (i + 1 < n ? p[i + 1] : 0);
    // Folding the carry at each step keeps the sum within 16 bits: 0xFFFF + 0xFFFF = 0x1FFFE folds
    // to 0xFFFF.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return sum;
}

bool ip_checksum_ok(const Bytes& pkt) { return ones_sum(pkt.data(), 20) == 0xFFFF; }

bool tcp_checksum_ok(const Bytes& pkt) {
  // Needs at least 20 bytes, since the unsigned subtraction would wrap on a shorter packet.
  const std::size_t tcp_len = pkt.size() - 20;
  // The pseudo-header comes first: both addresses (bytes 12 to 19), a zero byte with protocol 6,
  // then the TCP length. The segment goes last because it alone may be odd.
  std::uint32_t sum = ones_sum(pkt.data() + 12, 8);
  sum = ones_sum(reinterpret_cast<const std::uint8_t*>("\x00\x06"), 2, sum);
  const std::uint8_t len[2] = {static_cast<std::uint8_t>(tcp_len >> 8), static_cast<std::uint8_t>(tcp_len)};
  sum = ones_sum(len, 2, sum);
  sum = ones_sum(pkt.data() + 20, tcp_len, sum);
  return sum == 0xFFFF;
}

TEST(TcpBuild, HeaderFieldsAndChecksums) {
  const Bytes payload = {'h', 'e', 'l', 'l', 'o'};  // odd length: padded for the sum
  const Bytes pkt = build_tcp_segment(0xC6336401, 80, 0x0A070002, 40000, 0x01020304, 0xA0B0C0D0, kTcpPsh | kTcpAck,
                                      0xFFFF, payload);
  ASSERT_EQ(pkt.size(), 20u + 20u + 5u);
  EXPECT_EQ(pkt[0], 0x45);
  EXPECT_EQ(pkt[1], 0);
  EXPECT_EQ(be16(pkt, 2), 45);
  EXPECT_EQ(be16(pkt, 4), 0);       // identification
  EXPECT_EQ(be16(pkt, 6), 0x4000);  // DF, offset 0
  EXPECT_EQ(pkt[8], 64);
  EXPECT_EQ(pkt[9], 6);
  EXPECT_EQ(be32(pkt, 12), 0xC6336401u);
  EXPECT_EQ(be32(pkt, 16), 0x0A070002u);
  EXPECT_EQ(be16(pkt, 20), 80);
  EXPECT_EQ(be16(pkt, 22), 40000);
  EXPECT_EQ(be32(pkt, 24), 0x01020304u);
  EXPECT_EQ(be32(pkt, 28), 0xA0B0C0D0u);
  // The data offset counts 32-bit words in the high four bits, so 5 means 20 bytes and no options.
  EXPECT_EQ(pkt[32], 5 << 4);
  EXPECT_EQ(pkt[33], kTcpPsh | kTcpAck);
  EXPECT_EQ(be16(pkt, 34), 0xFFFF);
  EXPECT_EQ(be16(pkt, 38), 0);  // urgent pointer
  EXPECT_EQ(Bytes(pkt.begin() + 40, pkt.end()), payload);
  EXPECT_TRUE(ip_checksum_ok(pkt));
  EXPECT_TRUE(tcp_checksum_ok(pkt));
}

struct OptionCase {
  const char* name;
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> ws;
  Bytes options;  // expected option bytes
};

TEST(TcpBuild, SynAckOptions) {
  const OptionCase cases[] = {
      {"mss and window scale", 1380, 7, {2, 4, 0x05, 0x64, 3, 3, 7, 1}},
      {"mss only", 1380, std::nullopt, {2, 4, 0x05, 0x64}},
      {"window scale only", std::nullopt, 8, {3, 3, 8, 1}},
      {"none", std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes pkt = build_tcp_segment(1, 2, 3, 4, 5, 6, kTcpSyn | kTcpAck, 0xFFFF, {}, c.mss, c.ws);
    // Options must fill whole words: window scale takes 3 bytes, so a no-op (1) pads it to 4. With
    // MSS as well, the header is 28 bytes and the offset 7.
    const std::size_t header = 20 + c.options.size();
    ASSERT_EQ(pkt.size(), 20 + header);
    EXPECT_EQ(pkt[32] >> 4, header / 4);
    EXPECT_EQ(Bytes(pkt.begin() + 40, pkt.end()), c.options);
    EXPECT_TRUE(tcp_checksum_ok(pkt));
    // What we build, our own scan reads back.
    auto parsed = parse_tcp_header(Bytes(pkt.begin() + 20, pkt.end()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->header_length, header);
    const SynOptions back = scan_syn_options(c.options);
    EXPECT_EQ(back.mss, c.mss);
    EXPECT_EQ(back.window_scale, c.ws);
  }
}

TEST(TcpBuild, LargePayloadChecksum) {
  // 65495 + 40 header bytes = 65535, the largest total length IPv4 can express; the odd size also
  // exercises padding.
  Bytes payload(65495);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(0xFF - (i * 7));
  const Bytes pkt = build_tcp_segment(0xFFFFFFFF, 0xFFFF, 0xFFFFFFFE, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF, 0xFFFF,
                                      payload);
  EXPECT_EQ(pkt.size(), 65535u);
  EXPECT_TRUE(ip_checksum_ok(pkt));
  EXPECT_TRUE(tcp_checksum_ok(pkt));
}

TEST(TcpHeader, ParseBounds) {
  Bytes seg(20, 0);
  seg[12] = 5 << 4;
  EXPECT_TRUE(parse_tcp_header(seg));
  EXPECT_FALSE(parse_tcp_header(Bytes(19, 0)));
  seg[12] = 4 << 4;  // data offset below 20
  EXPECT_FALSE(parse_tcp_header(seg));
  seg[12] = 6 << 4;  // 24 bytes claimed, 20 present
  EXPECT_FALSE(parse_tcp_header(seg));
  // The offset still claims 24 bytes; now that they exist, the same header is accepted.
  seg.resize(24, 1);
  EXPECT_TRUE(parse_tcp_header(seg));
}

struct ScanCase {
  const char* name;
  Bytes options;
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> ws;
};

TEST(TcpOpts, Scan) {
  // Values found before a malformed option are kept, as with the 512 ahead of a cut-off window
  // scale. A wrong but usable length is stepped over: kind 2 with length 6 skips six bytes, and
  // the scan then finds shift 5. Shift 14 comes back uncapped.
  const ScanCase cases[] = {
      {"linux SYN", {2, 4, 0x05, 0x64, 4, 2, 8, 10, 1, 2, 3, 4, 0, 0, 0, 0, 1, 3, 3, 7}, 1380, 7},
      {"mss only", {2, 4, 0x05, 0xB4}, 1460, std::nullopt},
      {"end of list stops the scan", {0, 2, 4, 0x05, 0xB4}, std::nullopt, std::nullopt},
      {"nops then ws", {1, 1, 1, 3, 3, 14}, std::nullopt, 14},
      {"mss with wrong length is skipped", {2, 6, 1, 2, 3, 4, 3, 3, 5}, std::nullopt, 5},
      {"mss value past the end", {3, 3, 2, 2, 4, 0x05}, std::nullopt, 2},
      {"ws value past the end", {2, 4, 0x02, 0x00, 3, 3}, 512, std::nullopt},
      {"zero-length option stops the scan", {8, 0, 2, 4, 0x05, 0xB4}, std::nullopt, std::nullopt},
      {"length 1 stops the scan", {8, 1, 2, 4, 0x05, 0xB4}, std::nullopt, std::nullopt},
      {"option running past the list", {8, 40, 2, 4, 0x05, 0xB4}, std::nullopt, std::nullopt},
      {"kind without length byte", {1, 8}, std::nullopt, std::nullopt},
      {"empty", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SynOptions o = scan_syn_options(c.options);
    EXPECT_EQ(o.mss, c.mss);
    EXPECT_EQ(o.window_scale, c.ws);
  }
}

TEST(TcpOpts, MssTable) {
  struct Case {
    std::uint16_t mtu;
    std::optional<std::uint16_t> offered;
    std::uint16_t agreed;
  };
  // With no offer the local value stands: 1420 - 40 = 1380. MTUs of 500, 20 and 0 all end at 536,
  // the last two being too small to subtract 40 from. Tiny offers are raised to kMinPeerMss, while
  // 88 passes unchanged.
  const Case cases[] = {
      {1420, std::nullopt, 1380}, {1420, 1460, 1380}, {1420, 1200, 1200}, {500, std::nullopt, 536},
      {20, std::nullopt, 536},    {0, std::nullopt, 536}, {9000, 1460, 1460}, {1420, 0, kMinPeerMss},
      {1420, 20, kMinPeerMss},    {1420, 88, 88},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu);
    EXPECT_EQ(agreed_mss(c.offered, local_mss(c.mtu)), c.agreed);
  }
}

TEST(TcpOpts, WindowScaleTable) {
  // An absent option and an offered shift of 0 give the same result; larger offers are capped at
  // 8.
  EXPECT_EQ(agreed_window_scale(std::nullopt), 0);
  EXPECT_EQ(agreed_window_scale(0), 0);
  EXPECT_EQ(agreed_window_scale(7), 7);
  EXPECT_EQ(agreed_window_scale(8), 8);
  EXPECT_EQ(agreed_window_scale(10), 8);
  EXPECT_EQ(agreed_window_scale(14), 8);
  EXPECT_EQ(agreed_window_scale(255), 8);
}

TEST(Isn, Formula) {
  // Values worked out by hand from x = (T ^ A) * 0x9E3779B1; x = (x ^ P) *
  // 0x85EBCA77; ISN = (x ^ B) * 0xC2B2AE3D (mod 2^32), P = sport + dport * 65536.
  EXPECT_EQ(initial_sequence_number(0x12345678, 0x0A070002, 40000, 0xC6336401, 80), 0xEF4D837Bu);
  EXPECT_EQ(initial_sequence_number(0, 0, 0, 0, 0), 0u);
  // T ^ A cancels to 0 and P is 0xFFFFFFFF, so x becomes 0x7A143589; XOR with B gives 0x85EBCA76,
  // and the last product is 0x5ED7721E.
  EXPECT_EQ(initial_sequence_number(0xFFFFFFFF, 0xFFFFFFFF, 65535, 0xFFFFFFFF, 65535), 0x5ED7721Eu);
  // 1 700 000 000 s in microseconds, truncated to 32 bits.
  EXPECT_EQ(initial_sequence_number(404635648u, 0x0A070002, 40000, 0xC6336401, 80), 0x455ADB53u);
}

TEST(SeqSpace, WrappingComparisons) {
  // Order follows the shorter way round the 32-bit circle: 0x10 lies 0x20 ahead of 0xFFFFFFF0,
  // although it is numerically smaller.
  EXPECT_TRUE(seq_lt(0xFFFFFFF0u, 0x10u));
  EXPECT_FALSE(seq_lt(0x10u, 0xFFFFFFF0u));
  EXPECT_TRUE(seq_le(5, 5));
  EXPECT_FALSE(seq_lt(5, 5));
}

}  // namespace
}  // namespace velt::tun
