/*
 * Checks raw IPv4 packets and cuts out their payload, and computes the Internet checksum in steps:
 * 32-bit partial sums can be chained through checksum_add until checksum_finish folds and
 * complements them.
 */
#include "velt/tun/ipv4.hpp"

namespace velt::tun {

std::optional<Ipv4View> parse_ipv4_packet(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20) return std::nullopt;
  const std::uint8_t* p = packet.data();
  if ((p[0] & 0xF0) != 0x40) return std::nullopt;
  // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20 bytes, the smallest header accepted.
  std::size_t header_length = std::size_t{p[0] & 0x0Fu} * 4;
  if (header_length < 20 || header_length > packet.size()) return std::nullopt;
  // More-fragments flag and fragment offset; don't-fragment and the reserved
  // bit are not looked at.
  if ((p[6] & 0x3F) != 0 || p[7] != 0) return std::nullopt;
  std::size_t total_length = base::load_u16_be(p + 2);
  if (total_length < header_length || total_length > packet.size()) return std::nullopt;
  Ipv4View view;
  view.source = base::load_u32_be(p + 12);
  view.destination = base::load_u32_be(p + 16);
  view.protocol = p[9];
  // Ends at the total length, so bytes after it in the buffer are left out. The payload is a view
  // into `packet`, not a copy.
  view.payload = packet.subspan(header_length, total_length - header_length);
  return view;
}

std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
  std::uint64_t acc = sum;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) acc += base::load_u16_be(bytes.data() + i);
  // An odd last byte is the high half of a zero-padded word: 01 02 03 sums to 0x0102 + 0x0300 =
  // 0x0402. In a chain of calls only the last span may therefore have an odd length.
  if (i < bytes.size()) acc += static_cast<std::uint32_t>(bytes[i] << 8);
  while (acc >> 32) acc = (acc & 0xFFFFFFFFu) + (acc >> 32);
  return static_cast<std::uint32_t>(acc);
}

std::uint16_t checksum_finish(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFFu);
}

std::uint32_t pseudo_header_sum(Ipv4 source, Ipv4 destination, std::uint8_t protocol, std::uint16_t length) {
  std::uint64_t acc = (source >> 16) + (source & 0xFFFFu) + (destination >> 16) + (destination & 0xFFFFu) +
                      protocol + length;
  return static_cast<std::uint32_t>(acc);
}

}  // namespace velt::tun
