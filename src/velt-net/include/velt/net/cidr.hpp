#pragma once
// An IPv4 or IPv6 network written "address/prefix".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velt/net/ip_addr.hpp"

namespace velt::net {

struct Cidr {
  IpAddr::Family family = IpAddr::Family::V4;
  // The network address (bits beyond the prefix are zero); for IPv4 only the
  // first four bytes are used.
  Ipv6Octets address{};
  std::uint8_t prefix = 0;

  // "10.0.0.0" or "2001:db8::"
  std::string address_text() const;
  bool contains(const Ipv4Octets& a) const;
  bool contains(const Ipv6Octets& a) const;
  bool operator==(const Cidr&) const = default;
};

// A dotted IPv4 or an IPv6 address, "/", and a decimal prefix length (one
// optional leading "+") no longer than the family's address; the bits beyond
// the prefix are cleared. Nothing for any other text.
std::optional<Cidr> parse_cidr(std::string_view text);

}  // namespace velt::net
