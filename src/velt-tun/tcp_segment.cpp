/*
 * Parses TCP headers and SYN options, settles segment size and window scale, and builds IPv4
 * packets carrying TCP segments with their checksums. One-shot builds go from build_tcp_segment
 * through build_tcp_segment_into to a temporary SegmentBuilder, whose public methods both end in
 * write. The builder sums addresses and ports once in its constructor, so write adds just what
 * changes between segments. Partial sums stay uncomplemented until fold finishes them, and each
 * part must start at an even offset to be summed separately.
 */
#include "velt/tun/tcp_segment.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "velt/base/big_endian.hpp"

namespace velt::tun {

namespace {

// Unfolded one's-complement sum of big-endian 16-bit words (an odd last
// byte padded with zero). 64-bit accumulator: no carry is lost.
std::uint64_t sum_words(base::ByteSpan bytes, std::uint64_t sum) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  for (; i + 1 < n; i += 2) sum += base::load_u16_be(bytes.data() + i);
  if (i < n) sum += static_cast<std::uint64_t>(bytes[i] << 8);
  return sum;
}

// The one's-complement sum of `n` bytes as big-endian 16-bit words (an odd
// last byte padded with zero), folded to 16 bits but not complemented. Reads
// eight bytes at a time in the machine's order: the one's-complement sum is
// the same in either byte order up to a final swap of its two bytes.
std::uint64_t payload_sum(const std::uint8_t* p, std::size_t n) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Halves of 32 bits can stand in for pairs of 16-bit words because 65536 leaves remainder 1
    // modulo 65535. Adding halves, not whole 64-bit words, keeps the carries inside the
    // accumulator.
    sum += w >> 32;
    sum += w & 0xFFFFFFFFu;
  }
  for (; i + 2 <= n; i += 2) {
    std::uint16_t w;
    std::memcpy(&w, p + i, 2);
    sum += w;
  }
  if (i < n) {
    // The zero follows the byte in memory, so the padding is right in either byte order. On a
    // little-endian machine 01 02 03 gives 0x0201 + 0x0003 = 0x0204, swapped to 0x0402, which is
    // 0x0102 + 0x0300.
    const std::uint8_t tail[2] = {p[i], 0};
    std::uint16_t w;
    std::memcpy(&w, tail, 2);
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  auto folded = static_cast<std::uint16_t>(sum);
  if constexpr (std::endian::native == std::endian::little) {
    folded = static_cast<std::uint16_t>((folded >> 8) | (folded << 8));
  }
  return folded;
}

// Adds the carries back in until 16 bits remain, then complements. One pass may not do: 0x1FFFF
// becomes 0x10000, then 0x0001, and the result is 0xFFFE.
std::uint16_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

}  // namespace

std::uint16_t internet_checksum(base::ByteSpan bytes, std::uint32_t initial) {
  return fold(sum_words(bytes, initial));
}

std::optional<TcpHeader> parse_tcp_header(base::ByteSpan segment) {
  if (segment.size() < 20) return std::nullopt;
  TcpHeader h;
  // The upper four bits count 32-bit words: 0x50 gives 5 * 4 = 20 bytes. A length beyond the
  // segment is refused below, so options can be sliced up to header_length without overrunning it.
  h.header_length = static_cast<std::size_t>(segment[12] >> 4) * 4;
  if (h.header_length < 20 || h.header_length > segment.size()) return std::nullopt;
  h.source_port = base::load_u16_be(segment.data());
  h.destination_port = base::load_u16_be(segment.data() + 2);
  h.seq = base::load_u32_be(segment.data() + 4);
  h.ack = base::load_u32_be(segment.data() + 8);
  h.flags = segment[13];
  h.window = base::load_u16_be(segment.data() + 14);
  return h;
}

// Walks the option list; a repeated option overwrites the earlier one. For 02 04 05 B4 01 03 03 07
// the index goes 0, 4, 5, 8, giving an MSS of 1460 and a scale of 7.
SynOptions scan_syn_options(base::ByteSpan options) {
  SynOptions out;
  std::size_t i = 0;
  while (i < options.size()) {
    const std::uint8_t kind = options[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= options.size()) break;
    const std::size_t len = options[i + 1];
    if (kind == 2 && len == 4 && i + 4 <= options.size()) {
      out.mss = base::load_u16_be(options.data() + i + 2);
    } else if (kind == 3 && len == 3 && i + 3 <= options.size()) {
      out.window_scale = options[i + 2];
    }
    // The length counts the kind and length bytes too, so less than 2 is malformed, and 0 would
    // hold the loop on this option for ever.
    if (len < 2) break;
    i += len;
  }
  return out;
}

std::uint16_t local_mss(std::uint16_t mtu) {
  // 40 bytes are the IPv4 and TCP headers without options, so an MTU of 1500 gives 1460. The test
  // keeps a smaller MTU from wrapping to a huge value.
  const std::uint16_t raw = mtu >= 40 ? static_cast<std::uint16_t>(mtu - 40) : 0;
  return std::max(raw, kMinLocalMss);
}

std::uint16_t agreed_mss(std::optional<std::uint16_t> offered, std::uint16_t local) {
  if (!offered) return local;
  // The floor comes first and the cap last, so the result never exceeds local, even where local is
  // below kMinPeerMss.
  return std::min(std::max(*offered, kMinPeerMss), local);
}

std::uint8_t agreed_window_scale(std::optional<std::uint8_t> offered) {
  return offered ? std::min(*offered, kMaxWindowScale) : std::uint8_t{0};
}

std::uint8_t peer_window_scale(std::optional<std::uint8_t> offered) {
  return offered ? std::min(*offered, kMaxPeerWindowScale) : std::uint8_t{0};
}

std::uint32_t initial_sequence_number(std::uint32_t time_us, std::uint32_t source_address,
                                      std::uint16_t source_port, std::uint32_t destination_address,
                                      std::uint16_t destination_port) {
  const std::uint32_t ports = static_cast<std::uint32_t>(source_port) + static_cast<std::uint32_t>(destination_port) * 65536u;
  // XOR and multiplication by an odd number are both reversible modulo 2^32, so for fixed
  // addresses and ports two different times never give the same number.
  std::uint32_t x = (time_us ^ source_address) * 0x9E3779B1u;
  x = (x ^ ports) * 0x85EBCA77u;
  return (x ^ destination_address) * 0xC2B2AE3Du;
}

base::Bytes build_tcp_segment(std::uint32_t source_address, std::uint16_t source_port,
                              std::uint32_t destination_address, std::uint16_t destination_port,
                              std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                              std::uint16_t window, base::ByteSpan payload,
                              std::optional<std::uint16_t> mss,
                              std::optional<std::uint8_t> window_scale) {
  base::Bytes packet;
  build_tcp_segment_into(packet, source_address, source_port, destination_address, destination_port, seq, ack, flags,
                         window, payload, mss, window_scale);
  return packet;
}

void build_tcp_segment_into(std::vector<std::uint8_t>& packet, std::uint32_t source_address,
                            std::uint16_t source_port, std::uint32_t destination_address,
                            std::uint16_t destination_port, std::uint32_t seq, std::uint32_t ack,
                            std::uint8_t flags, std::uint16_t window, base::ByteSpan payload,
                            std::optional<std::uint16_t> mss, std::optional<std::uint8_t> window_scale) {
  SegmentBuilder(source_address, source_port, destination_address, destination_port)
      .build_into(packet, seq, ack, flags, window, payload, mss, window_scale);
}

SegmentBuilder::SegmentBuilder(std::uint32_t source_address, std::uint16_t source_port,
                               std::uint32_t destination_address, std::uint16_t destination_port,
                               bool checksum_partial)
    : source_address_(source_address),
      destination_address_(destination_address),
      source_port_(source_port),
      destination_port_(destination_port),
      checksum_partial_(checksum_partial) {
  const std::uint64_t addresses =
      (source_address >> 16) + (source_address & 0xFFFF) + (destination_address >> 16) + (destination_address & 0xFFFF);
  // Version and header length, DF, TTL 64 and protocol 6.
  ip_sum_ = addresses + 0x4500 + 0x4000 + 0x4006;
  pseudo_sum_ = addresses + 6;
  tcp_sum_ = pseudo_sum_ + source_port + destination_port;
}

void SegmentBuilder::build_into(std::vector<std::uint8_t>& packet, std::uint32_t seq, std::uint32_t ack,
                                std::uint8_t flags, std::uint16_t window, base::ByteSpan payload,
                                std::optional<std::uint16_t> mss, std::optional<std::uint8_t> window_scale) const {
  write(packet, seq, ack, flags, window, payload, false, mss, window_scale);
}

// Leaves the payload out of packet, yet the IP length and checksum still count it, so the same
// bytes must follow these headers unchanged.
void SegmentBuilder::build_headers_into(std::vector<std::uint8_t>& packet, std::uint32_t seq, std::uint32_t ack,
                                        std::uint8_t flags, std::uint16_t window, base::ByteSpan payload) const {
  write(packet, seq, ack, flags, window, payload, true, std::nullopt, std::nullopt);
}

void SegmentBuilder::write(std::vector<std::uint8_t>& packet, std::uint32_t seq, std::uint32_t ack,
                           std::uint8_t flags, std::uint16_t window, base::ByteSpan payload, bool payload_apart,
                           std::optional<std::uint16_t> mss, std::optional<std::uint8_t> window_scale) const {
  std::size_t options = (mss ? 4 : 0) + (window_scale ? 3 : 0);
  // Rounds up to whole 32-bit words, the unit of the header length field: MSS and scale take 4 + 3
  // = 7 bytes, rounded to 8, for a TCP header of 28.
  options = (options + 3) / 4 * 4;
  const std::size_t tcp_header = 20 + options;
  const std::size_t headers = 20 + tcp_header;
  // Must stay within 65535 to fit the 16-bit IPv4 length. The payload must not lie inside packet,
  // whose contents are replaced next.
  const std::size_t total = headers + payload.size();
  // Headers zeroed, then the payload appended: no payload byte is written
  // twice.
  packet.assign(headers, 0);
  if (!payload_apart) packet.insert(packet.end(), payload.begin(), payload.end());
  std::uint8_t* ip = packet.data();
  std::uint8_t* tcp = ip + 20;

  ip[0] = 0x45;
  base::store_u16_be(ip + 2, static_cast<std::uint16_t>(total));
  base::store_u16_be(ip + 6, 0x4000);
  ip[8] = 64;
  ip[9] = 6;
  base::store_u32_be(ip + 12, source_address_);
  base::store_u32_be(ip + 16, destination_address_);
  base::store_u16_be(ip + 10, fold(ip_sum_ + total));

  base::store_u16_be(tcp + 0, source_port_);
  base::store_u16_be(tcp + 2, destination_port_);
  base::store_u32_be(tcp + 4, seq);
  base::store_u32_be(tcp + 8, ack);
  const auto offset_flags = static_cast<std::uint16_t>(((tcp_header / 4) << 12) | flags);
  base::store_u16_be(tcp + 12, offset_flags);
  base::store_u16_be(tcp + 14, window);
  std::size_t o = 20;
  if (mss) {
    tcp[o] = 2;
    tcp[o + 1] = 4;
    base::store_u16_be(tcp + o + 2, *mss);
    o += 4;
  }
  if (window_scale) {
    tcp[o] = 3;
    tcp[o + 1] = 3;
    tcp[o + 2] = *window_scale;
    o += 3;
  }
  for (; o < tcp_header; ++o) tcp[o] = 1;

  const std::size_t tcp_length = tcp_header + payload.size();
  if (checksum_partial_) {
    // The ~ undoes the complement made by fold, so the field holds the plain pseudo-header sum
    // including the length; header and payload are left to whoever completes the checksum.
    base::store_u16_be(tcp + 16, static_cast<std::uint16_t>(~fold(pseudo_sum_ + tcp_length)));
    return;
  }
  std::uint64_t sum = tcp_sum_ + tcp_length + (seq >> 16) + (seq & 0xFFFF) + (ack >> 16) + (ack & 0xFFFF) +
                      offset_flags + window;
  if (options > 0) sum = sum_words(base::ByteSpan(tcp + 20, options), sum);
  // The headers end at a multiple of four, so the payload opens a new 16-bit word and can be
  // summed on its own.
  sum += payload_sum(payload_apart ? payload.data() : ip + headers, payload.size());
  base::store_u16_be(tcp + 16, fold(sum));
}

}  // namespace velt::tun
