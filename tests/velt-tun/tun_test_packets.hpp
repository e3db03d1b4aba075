#pragma once
// Hand-built IPv4 packets for the adapter-side tests, and a checksum
// written separately from the product's (a plain sum of 16-bit words, folded
// at the end), to check the product's checksums against.

#include <cstdint>
#include <span>
#include <vector>

namespace velt::tun::testing {

inline std::uint16_t reference_checksum(const std::vector<std::uint8_t>& bytes) {
  unsigned long long sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    unsigned hi = bytes[i];
    unsigned lo = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    sum += hi * 256 + lo;
  }
  while (sum > 0xFFFF) sum = (sum % 65536) + (sum / 65536);
  return static_cast<std::uint16_t>(0xFFFF - sum);
}

inline void put16(std::vector<std::uint8_t>& v, std::size_t at, unsigned value) {
  v[at] = static_cast<std::uint8_t>(value / 256);
  v[at + 1] = static_cast<std::uint8_t>(value % 256);
}
inline void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t value) {
  put16(v, at, value / 65536);
  put16(v, at + 2, value % 65536);
}
inline unsigned get16(std::span<const std::uint8_t> v, std::size_t at) { return v[at] * 256u + v[at + 1]; }
inline std::uint32_t get32(std::span<const std::uint8_t> v, std::size_t at) {
  return get16(v, at) * 65536u + get16(v, at + 2);
}

// The UDP checksum of a built IPv4/UDP packet, recomputed from scratch
// (pseudo-header, UDP header with a zero checksum field, payload).
inline std::uint16_t reference_udp_checksum(std::span<const std::uint8_t> packet) {
  std::size_t ihl = (packet[0] % 16) * 4;
  std::vector<std::uint8_t> buf;
  buf.insert(buf.end(), packet.begin() + 12, packet.begin() + 20);
  unsigned udp_length = get16(packet, ihl + 4);
  buf.push_back(0);
  buf.push_back(17);
  buf.push_back(static_cast<std::uint8_t>(udp_length / 256));
  buf.push_back(static_cast<std::uint8_t>(udp_length % 256));
  std::vector<std::uint8_t> udp(packet.begin() + static_cast<std::ptrdiff_t>(ihl),
                                packet.begin() + static_cast<std::ptrdiff_t>(ihl + udp_length));
  udp[6] = 0;
  udp[7] = 0;
  buf.insert(buf.end(), udp.begin(), udp.end());
  return reference_checksum(buf);
}

// An IPv4 packet carrying `payload` with the given protocol; fields can be
// spoiled afterwards by the caller.
inline std::vector<std::uint8_t> ipv4_packet(std::uint32_t source, std::uint32_t destination, std::uint8_t protocol,
                                             const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> p(20 + payload.size());
  p[0] = 0x45;
  put16(p, 2, static_cast<unsigned>(p.size()));
  put16(p, 6, 0x4000);
  p[8] = 64;
  p[9] = protocol;
  put32(p, 12, source);
  put32(p, 16, destination);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

// A UDP header and payload (checksum left 0, as the adapter does not check it).
inline std::vector<std::uint8_t> udp_segment(unsigned source_port, unsigned destination_port,
                                             const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> u(8 + payload.size());
  put16(u, 0, source_port);
  put16(u, 2, destination_port);
  put16(u, 4, static_cast<unsigned>(u.size()));
  std::copy(payload.begin(), payload.end(), u.begin() + 8);
  return u;
}

inline std::vector<std::uint8_t> udp_packet(std::uint32_t source, unsigned source_port, std::uint32_t destination,
                                            unsigned destination_port, const std::vector<std::uint8_t>& payload) {
  return ipv4_packet(source, destination, 17, udp_segment(source_port, destination_port, payload));
}

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

}  // namespace velt::tun::testing
