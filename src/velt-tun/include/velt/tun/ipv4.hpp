#pragma once
// IPv4 packet views and the one's-complement checksums of IPv4, UDP and TCP.

#include <cstdint>
#include <optional>
#include <span>

// Packet fields are read and written with the big-endian loads and stores.
#include "velt/base/big_endian.hpp"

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

}  // namespace velt::tun
