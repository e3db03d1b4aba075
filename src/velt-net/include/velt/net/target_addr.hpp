#pragma once
// The destination a connection or datagram asks for: an IPv4 address, a
// domain name, or an IPv6 address (as the wire carries it, with no port).

#include <array>
#include <cstdint>
#include <string>

namespace velt::net {

struct TargetAddr {
  enum class Kind : std::uint8_t { Ipv4, Domain, Ipv6 };

  Kind kind = Kind::Ipv4;
  std::array<std::uint8_t, 16> octets{};  // first 4 for Ipv4
  std::string domain;

  static TargetAddr ipv4(std::array<std::uint8_t, 4> a);
  static TargetAddr from_domain(std::string name);
  static TargetAddr ipv6(const std::array<std::uint8_t, 16>& a);

  // Dotted IPv4 address, the name, or the IPv6 address in its text form.
  std::string display() const;
  std::string debug() const;
  bool operator==(const TargetAddr&) const = default;
};

}  // namespace velt::net
