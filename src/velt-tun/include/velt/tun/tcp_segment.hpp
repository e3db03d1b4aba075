#pragma once
// TCP segments on the adapter side: the header fields the endpoint reads,
// the two SYN options it understands (MSS and window scale), the segment it
// builds (one IPv4 packet with both checksums) and the initial sequence
// number of a new connection.

#include <cstdint>
#include <optional>
#include <span>

#include "velt/base/bytes.hpp"

namespace velt::tun {

// Flag bits of the TCP flags byte.
inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpPsh = 0x08;
inline constexpr std::uint8_t kTcpAck = 0x10;

// The largest window field the endpoint sends (its SYN|ACK carries it).
inline constexpr std::uint16_t kAdvertisedWindow = 0xFFFF;
// The largest window-scale shift the endpoint offers.
inline constexpr std::uint8_t kMaxWindowScale = 8;
// The largest shift a window-scale option may carry; a larger one counts
// as this (RFC 7323).
inline constexpr std::uint8_t kMaxPeerWindowScale = 14;
// The MSS used when the MTU leaves less room than this.
inline constexpr std::uint16_t kMinLocalMss = 536;
// The smallest MSS an application may impose: a smaller one (0 above all)
// would cut the stream into absurdly many segments or none at all.
inline constexpr std::uint16_t kMinPeerMss = 88;

// The fixed part of a TCP header as the endpoint reads it.
struct TcpHeader {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  // Header length in bytes (data offset × 4); options are the bytes from 20
  // up to it, the payload the bytes after it.
  std::size_t header_length = 0;
};

// The header of `segment`, or nothing when it is shorter than 20 bytes or
// its data offset is below 20 or beyond the segment.
std::optional<TcpHeader> parse_tcp_header(base::ByteSpan segment);

// What a SYN's options say. Every option is bounds-checked: kind 0 ends the
// list, kind 1 is one byte, MSS is kind 2 length 4 and window scale kind 3
// length 3; any other option needs a length byte of at least 2 inside the
// list, else the scan stops there.
struct SynOptions {
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> window_scale;  // as offered, not yet capped
};
SynOptions scan_syn_options(base::ByteSpan options);

// The adapter's own MSS: MTU − 40, at least 536.
std::uint16_t local_mss(std::uint16_t mtu);
// The MSS of a connection: the application's (at least kMinPeerMss) when it
// offered one and it is smaller, else the local one.
std::uint16_t agreed_mss(std::optional<std::uint16_t> offered, std::uint16_t local);
// The window-scale shift we offer on a connection: the application's, at
// most 8; 0 when it offered none.
std::uint8_t agreed_window_scale(std::optional<std::uint8_t> offered);
// The shift the application's own windows carry: as it offered it (at most
// 14, the largest a shift may be), 0 when it offered none.
std::uint8_t peer_window_scale(std::optional<std::uint8_t> offered);

// The initial sequence number of a connection: a mix of the wall-clock time
// in microseconds (truncated to 32 bits) and the 4-tuple, computed modulo
// 2^32 with fixed odd multipliers.
std::uint32_t initial_sequence_number(std::uint32_t time_us, std::uint32_t source_address,
                                      std::uint16_t source_port, std::uint32_t destination_address,
                                      std::uint16_t destination_port);

// The fixed part of every segment one connection sends (addresses and
// ports), with its share of both checksums summed once: building a segment
// then sums only the fields that change and the payload, which it sums while
// it copies it in.
class SegmentBuilder {
 public:
  SegmentBuilder() = default;
  // With `checksum_partial`, the TCP checksum field of every packet holds
  // the folded sum of the pseudo-header alone (not complemented), for the
  // system to complete; the payload is not summed here.
  SegmentBuilder(std::uint32_t source_address, std::uint16_t source_port, std::uint32_t destination_address,
                 std::uint16_t destination_port, bool checksum_partial = false);

  // Writes one IPv4 packet carrying one TCP segment into `out` (its old
  // contents replaced; its capacity reused); as build_tcp_segment, the TCP
  // checksum partial when the builder was made so.
  void build_into(std::vector<std::uint8_t>& out, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                  std::uint16_t window, base::ByteSpan payload, std::optional<std::uint16_t> mss = std::nullopt,
                  std::optional<std::uint8_t> window_scale = std::nullopt) const;
  // As build_into, but `out` gets the headers alone: their lengths and
  // checksums cover `payload`, which the packet carries apart (a tail).
  void build_headers_into(std::vector<std::uint8_t>& out, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                          std::uint16_t window, base::ByteSpan payload) const;

 private:
  void write(std::vector<std::uint8_t>& out, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
             std::uint16_t window, base::ByteSpan payload, bool payload_apart, std::optional<std::uint16_t> mss,
             std::optional<std::uint8_t> window_scale) const;

  std::uint32_t source_address_ = 0;
  std::uint32_t destination_address_ = 0;
  std::uint16_t source_port_ = 0;
  std::uint16_t destination_port_ = 0;
  std::uint64_t ip_sum_ = 0;   // the IPv4 header's fixed words
  std::uint64_t tcp_sum_ = 0;  // the pseudo-header's addresses and protocol, and the ports
  std::uint64_t pseudo_sum_ = 0;  // the pseudo-header's addresses and protocol
  bool checksum_partial_ = false;
};

// One IPv4 packet carrying one TCP segment (DF set, TTL 64, ID 0, both
// checksums computed). The options carry the MSS and then the window scale
// when given, padded with NOPs to a multiple of 4 bytes.
base::Bytes build_tcp_segment(std::uint32_t source_address, std::uint16_t source_port,
                              std::uint32_t destination_address, std::uint16_t destination_port,
                              std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                              std::uint16_t window, base::ByteSpan payload,
                              std::optional<std::uint16_t> mss = std::nullopt,
                              std::optional<std::uint8_t> window_scale = std::nullopt);
// The same, written into `out` (its old contents replaced; its capacity
// reused).
void build_tcp_segment_into(std::vector<std::uint8_t>& out, std::uint32_t source_address,
                            std::uint16_t source_port, std::uint32_t destination_address,
                            std::uint16_t destination_port, std::uint32_t seq, std::uint32_t ack,
                            std::uint8_t flags, std::uint16_t window, base::ByteSpan payload,
                            std::optional<std::uint16_t> mss = std::nullopt,
                            std::optional<std::uint8_t> window_scale = std::nullopt);

// The Internet checksum (RFC 1071) of `bytes` added to `initial` (an
// unfolded partial sum), folded and complemented.
std::uint16_t internet_checksum(base::ByteSpan bytes, std::uint32_t initial = 0);

// Sequence-space comparisons (32-bit wrapping).
inline bool seq_lt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
inline bool seq_le(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }

}  // namespace velt::tun
