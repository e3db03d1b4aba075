/*
 * Builds IPv4 addresses, tests for loopback and writes addresses, alone or with a port, as text.
 * The digits come from format_ipv4 and format_ipv6; an IPv4 address uses only the first four bytes
 * of the array.
 */
#include "velt/net/ip_addr.hpp"

#include <fmt/format.h>

#include "velt/net/ip_text.hpp"

namespace velt::net {

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddr ip;
  ip.family = Family::V4;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

bool IpAddr::is_loopback() const {
  if (family == Family::V4) return bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::string IpAddr::to_string() const {
  if (family == Family::V4) return format_ipv4({bytes[0], bytes[1], bytes[2], bytes[3]});
  return format_ipv6(bytes, Ipv6Tail::MappedOnly);
}

std::string SocketAddr::to_string() const {
  if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), port);
  // The brackets keep the port's colon apart from the address's own: ::1 with scope 3 and port 80
  // gives "[::1%3]:80".
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip.to_string(), scope_id, port);
  return fmt::format("[{}]:{}", ip.to_string(), port);
}

}  // namespace velt::net
