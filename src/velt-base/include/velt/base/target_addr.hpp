#pragma once
// A destination as the proxy, the flow engine, routing and the stream-open
// requests carry it: an IPv4 address, a domain name, or an IPv6 address.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velt::base {

using Ipv4Octets = std::array<std::uint8_t, 4>;   // network order
using Ipv6Octets = std::array<std::uint8_t, 16>;  // network order

struct TargetAddr {
  // Variants in this order: Ipv4, Domain (text), Ipv6.
  std::variant<Ipv4Octets, std::string, Ipv6Octets> value;

  static TargetAddr ipv4(Ipv4Octets a) { return {a}; }
  static TargetAddr domain(std::string name) { return {std::move(name)}; }
  static TargetAddr ipv6(Ipv6Octets a) { return {a}; }

  const Ipv4Octets* as_ipv4() const { return std::get_if<0>(&value); }
  const std::string* as_domain() const { return std::get_if<1>(&value); }
  const Ipv6Octets* as_ipv6() const { return std::get_if<2>(&value); }

  bool operator==(const TargetAddr&) const = default;
};

// Dotted-decimal IPv4: exactly four decimal parts of 0 to 255, no leading
// zeros, nothing else.
std::optional<Ipv4Octets> parse_ipv4(std::string_view text);
// IPv6 in its standard text form (with "::" and an optional dotted IPv4
// tail); no brackets, no zone, no port.
std::optional<Ipv6Octets> parse_ipv6(std::string_view text);

// "10.0.0.1"
std::string format_ipv4(const Ipv4Octets& a);
// RFC 5952 form: lower-case hex, the longest run of two or more zero groups
// (the first such run on a tie) written as "::", and IPv4-mapped addresses
// as "::ffff:a.b.c.d".
std::string format_ipv6(const Ipv6Octets& a);

}  // namespace velt::base
