#pragma once
// Building the IPv4/UDP packets that carry replies back to applications.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "velt/tun/ipv4.hpp"

namespace velt::tun {

// The longest payload one IPv4/UDP packet carries (65535 - 20 - 8).
inline constexpr std::size_t kMaxUdpPayload = 65507;

// The payload in a UDP header and a 20-byte IPv4 header (DF set, TTL 64,
// identification 0), both checksums computed; a UDP checksum that comes out
// as 0 is sent as 0xFFFF. The caller keeps the payload within kMaxUdpPayload.
std::vector<std::uint8_t> build_ipv4_udp_packet(Ipv4 source, std::uint16_t source_port, Ipv4 destination,
                                                std::uint16_t destination_port, std::span<const std::uint8_t> payload);

}  // namespace velt::tun
