#pragma once
// IP addresses as the rest of the system holds them: bare octet arrays in
// network order, an address of either family, and an address with a port.

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace velt::net {

using Ipv4Octets = std::array<std::uint8_t, 4>;   // network order
using Ipv6Octets = std::array<std::uint8_t, 16>;  // network order

struct IpAddr {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // IPv4 uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

  bool is_v4() const { return family == Family::V4; }
  // An IPv4 address whose first octet is 127, or exactly ::1.
  bool is_loopback() const;
  // Dotted IPv4, or the compressed lower-case IPv6 form (only IPv4-mapped
  // addresses end in dotted form).
  std::string to_string() const;

  auto operator<=>(const IpAddr&) const = default;
};

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only

  // "1.2.3.4:80", "[::1]:80", "[fe80::1%2]:80".
  std::string to_string() const;

  auto operator<=>(const SocketAddr&) const = default;
};

}  // namespace velt::net
