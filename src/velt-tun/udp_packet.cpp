/*
 * Builds a complete IPv4 packet around a UDP payload, filling in each header before summing it,
 * because both checksums cover their own header with the checksum field at zero.
 */
#include "velt/tun/udp_packet.hpp"

namespace velt::tun {

std::vector<std::uint8_t> build_ipv4_udp_packet(Ipv4 source, std::uint16_t source_port, Ipv4 destination,
                                                std::uint16_t destination_port, std::span<const std::uint8_t> payload) {
  // The payload must not exceed 65507 bytes, since 20 + 8 + 65507 = 65535 fills the 16-bit IPv4
  // length.
  const std::size_t udp_length = payload.size() + 8;
  const std::size_t total_length = udp_length + 20;
  std::vector<std::uint8_t> packet(total_length);
  std::uint8_t* ip = packet.data();
  std::uint8_t* udp = ip + 20;

  ip[0] = 0x45;
  ip[1] = 0;
  base::store_u16_be(ip + 2, static_cast<std::uint16_t>(total_length));
  base::store_u16_be(ip + 4, 0);
  base::store_u16_be(ip + 6, 0x4000);
  ip[8] = 64;
  ip[9] = kProtocolUdp;
  base::store_u16_be(ip + 10, 0);
  base::store_u32_be(ip + 12, source);
  base::store_u32_be(ip + 16, destination);
  base::store_u16_be(ip + 10, checksum_finish(checksum_add(0, std::span<const std::uint8_t>(ip, 20))));

  base::store_u16_be(udp, source_port);
  base::store_u16_be(udp + 2, destination_port);
  base::store_u16_be(udp + 4, static_cast<std::uint16_t>(udp_length));
  base::store_u16_be(udp + 6, 0);
  std::copy(payload.begin(), payload.end(), udp + 8);
  std::uint32_t sum = pseudo_header_sum(source, destination, kProtocolUdp, static_cast<std::uint16_t>(udp_length));
  std::uint16_t checksum = checksum_finish(checksum_add(sum, std::span<const std::uint8_t>(udp, udp_length)));
  // In UDP over IPv4 a zero field means no checksum, so a computed zero is sent as 0xFFFF, its
  // equal in one's-complement arithmetic.
  base::store_u16_be(udp + 6, checksum == 0 ? 0xFFFF : checksum);
  return packet;
}

}  // namespace velt::tun
