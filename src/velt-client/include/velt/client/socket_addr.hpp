#pragma once
// Strict IP and socket address texts, as the configuration takes them: an
// IPv4 address in dotted form, an IPv6 address, and for a socket address a
// port after the IPv4 address or after the bracketed IPv6 address (with an
// optional numeric scope id). Host names and scope names are refused.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velt::client {

struct IpAddr {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // IPv4 uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

  bool is_v4() const { return family == Family::V4; }
  // An IPv4 address whose first octet is 127, or exactly ::1.
  bool is_loopback() const;
  // Dotted IPv4, or the compressed lower-case IPv6 form (IPv4-mapped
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

std::optional<IpAddr> parse_ipv4_addr(std::string_view text);
std::optional<IpAddr> parse_ipv6_addr(std::string_view text);
// IPv4 or IPv6, the whole text, no brackets.
std::optional<IpAddr> parse_ip_addr(std::string_view text);
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// The reasons the parsers give when a configuration text does not parse.
inline constexpr std::string_view kInvalidSocketAddrSyntax = "invalid socket address syntax";
inline constexpr std::string_view kInvalidIpAddrSyntax = "invalid IP address syntax";

}  // namespace velt::client
