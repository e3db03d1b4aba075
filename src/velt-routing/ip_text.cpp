#include "velt/routing/ip_text.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <asio/ip/address_v6.hpp>

namespace velt::routing {

std::optional<Ipv4Octets> parse_ipv4(std::string_view text) {
  // inet_pton wants a terminated string; anything longer than
  // "255.255.255.255" cannot be an address.
  if (text.size() > 15) return std::nullopt;
  const std::string s(text);
  Ipv4Octets out{};
  if (inet_pton(AF_INET, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<Ipv6Octets> parse_ipv6(std::string_view text) {
  if (text.size() > 45) return std::nullopt;
  const std::string s(text);
  Ipv6Octets out{};
  if (inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::string format_ipv4(const Ipv4Octets& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

std::string format_ipv6(const Ipv6Octets& a) { return asio::ip::address_v6(a).to_string(); }

}  // namespace velt::routing
