#pragma once
// IPv4 packet views and the one's-complement checksums of IPv4, UDP and TCP.

#include <cstdint>
#include <optional>
#include <span>

namespace velt::tun {

// An IPv4 address as a number, first octet most significant.
using Ipv4 = std::uint32_t;

inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;

// A captured packet that the adapter side accepts: IPv4, not a fragment,
// with consistent header and total lengths.
struct Ipv4View {
  Ipv4 source = 0;
  Ipv4 destination = 0;
  std::uint8_t protocol = 0;
  std::span<const std::uint8_t> payload;  // header length up to total length
};

// The checks every captured packet passes before anything looks at its
// payload (header checksums are not verified); nothing when it is dropped.
std::optional<Ipv4View> parse_ipv4_packet(std::span<const std::uint8_t> packet);

// The 32-bit running sum of big-endian 16-bit words (an odd last byte padded
// with zero), added to `sum`.
std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> bytes);
// Carries folded into 16 bits and complemented.
std::uint16_t checksum_finish(std::uint32_t sum);
// The sum over the pseudo-header of a TCP or UDP segment.
std::uint32_t pseudo_header_sum(Ipv4 source, Ipv4 destination, std::uint8_t protocol, std::uint16_t length);

inline std::uint16_t load_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline void store_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace velt::tun
