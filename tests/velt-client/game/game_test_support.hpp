/*
 * Turns text and a few parameters into the addresses and packets the game tests feed in. Each
 * payload helper fills a buffer and then writes the protocol's leading bytes, so a test can spoil
 * one property, such as size or first byte, and keep the rest. stun and raknet cut their pattern
 * off at short sizes; dtls, quic and voice_discovery write fixed offsets and need a buffer that
 * reaches them.
 */
#pragma once
// Targets, endpoints and payloads of the game-policy tests.

#include <cstdint>
#include <string>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "velt/base/bytes.hpp"
#include "velt/veil/twxp.hpp"

namespace velt::client::game::test {

inline net::TargetAddr v4(const char* text) {
  return net::TargetAddr::ipv4(asio::ip::make_address_v4(text).to_bytes());
}
inline net::TargetAddr name(const char* text) { return net::TargetAddr::from_domain(text); }
// Yields 2001::1; the bytes in between stay zero from the braces.
inline net::TargetAddr v6() {
  std::array<std::uint8_t, 16> a{};
  a[0] = 0x20;
  a[1] = 0x01;
  a[15] = 1;
  return net::TargetAddr::ipv6(a);
}
inline asio::ip::address_v4 addr(const char* text) { return asio::ip::make_address_v4(text); }
inline asio::ip::udp::endpoint ep(const char* text, std::uint16_t port) {
  return asio::ip::udp::endpoint(asio::ip::make_address(text), port);
}

inline base::Bytes filled(std::size_t n, std::uint8_t value = 0x41) { return base::Bytes(n, value); }

// A STUN message of `size` bytes whose length field says `declared`.
inline base::Bytes stun(std::size_t size = 20, std::uint16_t declared = 0, std::uint8_t first = 0x00) {
  base::Bytes b(size, 0);
  if (size > 0) b[0] = first;
  if (size > 1) b[1] = 0x01;
  // Big-endian: 0x0104 puts 0x01 at offset 2 and 0x04 at offset 3. The value may disagree with
  // `size`.
  if (size > 3) {
    b[2] = static_cast<std::uint8_t>(declared >> 8);
    b[3] = static_cast<std::uint8_t>(declared);
  }
  const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  // A size of 6 keeps only the first two cookie bytes.
  for (std::size_t i = 0; i < 4 && 4 + i < size; ++i) b[4 + i] = cookie[i];
  return b;
}

inline base::Bytes dtls(std::uint8_t type = 0x16, std::uint8_t minor = 0xFD, std::size_t size = 40) {
  base::Bytes b(size, 0);
  b[0] = type;
  b[1] = 0xFE;
  b[2] = minor;
  return b;
}

inline base::Bytes quic(std::size_t size = 1200) {
  base::Bytes b(size, 0x11);
  b[0] = 0xC3;
  return b;
}

inline base::Bytes voice_discovery(std::size_t size = 74, std::uint8_t kind = 0x01) {
  base::Bytes b(size, 0);
  b[1] = kind;
  // 0x0046 is 70, the default 74 bytes less the 4 before the body; it stays 70 for other sizes.
  b[2] = 0x00;
  b[3] = 0x46;
  return b;
}

inline const std::uint8_t kRakNetMagic[16] = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                              0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

// A RakNet offline message with the identifier at offset 1 (first byte
// 0x05-0x08) or 9 (first byte 0x01 or 0x02).
inline base::Bytes raknet(std::uint8_t first = 0x05, std::size_t size = 40) {
  base::Bytes b(size, 0);
  b[0] = first;
  const std::size_t at = (first == 0x01 || first == 0x02) ? 9 : 1;
  // A whole identifier takes 17 bytes at offset 1 and 25 at offset 9.
  for (std::size_t i = 0; i < 16 && at + i < size; ++i) b[at + i] = kRakNetMagic[i];
  return b;
}

inline base::Bytes source_query(char kind = 'T') {
  base::Bytes b = {0xFF, 0xFF, 0xFF, 0xFF, static_cast<std::uint8_t>(kind)};
  const std::string rest = "Source Engine Query";
  b.insert(b.end(), rest.begin(), rest.end());
  b.push_back(0);
  return b;
}

}  // namespace velt::client::game::test
