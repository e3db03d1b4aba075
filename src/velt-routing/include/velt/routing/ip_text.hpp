#pragma once
// IP addresses as octet arrays and their text forms, as rules write them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velt::routing {

using Ipv4Octets = std::array<std::uint8_t, 4>;   // network order
using Ipv6Octets = std::array<std::uint8_t, 16>;  // network order

// Dotted-decimal IPv4: exactly four decimal parts of 0 to 255, no leading
// zeros, nothing else.
std::optional<Ipv4Octets> parse_ipv4(std::string_view text);
// IPv6 in its standard text form (with "::" and an optional dotted IPv4
// tail); no brackets, no zone, no port.
std::optional<Ipv6Octets> parse_ipv6(std::string_view text);

// Every text the system resolver reads as an IPv4 address (the inet_aton
// forms): "a.b.c.d", "a.b.c" (c 16 bits), "a.b" (b 24 bits) and "a" (32
// bits), each part decimal, octal with a leading 0, or hex after "0x".
std::optional<Ipv4Octets> parse_ipv4_numeric_name(std::string_view text);

// "10.0.0.1"
std::string format_ipv4(const Ipv4Octets& a);
// The usual compressed form ("2001:db8::1", "::ffff:10.0.0.1").
std::string format_ipv6(const Ipv6Octets& a);

}  // namespace velt::routing
