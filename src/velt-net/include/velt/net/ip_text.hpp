#pragma once
// The one reading and writing of IP address texts. Parsers take the whole
// text or nothing: no surrounding space, no brackets (except around the IPv6
// address of a socket address), no zone names, no host names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velt/net/ip_addr.hpp"

namespace velt::net {

// Which texts count as an IPv4 address.
enum class Ipv4Text : std::uint8_t {
  // Exactly four decimal parts of 0 to 255, no leading zeros ("0" itself
  // aside), nothing else: how configuration and rules write addresses.
  Dotted,
  // Every text the system resolver reads as an IPv4 address (the inet_aton
  // forms): "a.b.c.d", "a.b.c" (c 16 bits), "a.b" (b 24 bits) and "a" (32
  // bits), each part decimal, octal with a leading 0, or hex after "0x": how a
  // host name that is really a number is recognised.
  NumericName,
};

std::optional<Ipv4Octets> parse_ipv4(std::string_view text, Ipv4Text form = Ipv4Text::Dotted);
// IPv6 in its standard text form: hex groups of one to four digits, "::" at
// most once standing for at least one group, an optional dotted IPv4 tail.
std::optional<Ipv6Octets> parse_ipv6(std::string_view text);
// Dotted IPv4 or IPv6, the whole text.
std::optional<IpAddr> parse_ip_addr(std::string_view text);
// An IPv4 address and a port ("1.2.3.4:80"), or a bracketed IPv6 address with
// an optional numeric scope id and a port ("[fe80::1%2]:80"). Ports and
// scope ids are decimal; leading zeros are allowed there.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// The reasons given when a configuration text does not parse.
inline constexpr std::string_view kInvalidSocketAddrSyntax = "invalid socket address syntax";
inline constexpr std::string_view kInvalidIpAddrSyntax = "invalid IP address syntax";

// Which IPv6 addresses are written with a dotted IPv4 tail. Both forms write
// the lower-case compressed form otherwise (the first longest run of two or
// more zero groups as "::").
enum class Ipv6Tail : std::uint8_t {
  // IPv4-mapped ("::ffff:10.0.0.1") and IPv4-compatible ("::10.0.0.1")
  // addresses, as the system's own formatter writes them; used wherever an
  // address from the wire or a rule is shown.
  MappedAndCompatible,
  // IPv4-mapped addresses only ("::a00:1" stays in groups); the form of the
  // addresses the configuration names.
  MappedOnly,
};

// "10.0.0.1"
std::string format_ipv4(const Ipv4Octets& a);
// "2001:db8::1", "::ffff:10.0.0.1"
std::string format_ipv6(const Ipv6Octets& a, Ipv6Tail tail = Ipv6Tail::MappedAndCompatible);

}  // namespace velt::net
