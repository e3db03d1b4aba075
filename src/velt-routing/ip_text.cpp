#include "velt/routing/ip_text.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <asio/ip/address_v6.hpp>

namespace velt::routing {

namespace {

// inet_pton wants a terminated string; texts longer than the longest
// address form are refused before copying.
template <int Family, std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_with(std::string_view text, std::size_t max_len) {
  if (text.size() > max_len) return std::nullopt;
  const std::string s(text);
  std::array<std::uint8_t, N> out{};
  if (inet_pton(Family, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Ipv4Octets> parse_ipv4(std::string_view text) {
  return parse_with<AF_INET, 4>(text, 15);  // "255.255.255.255"
}

std::optional<Ipv6Octets> parse_ipv6(std::string_view text) {
  return parse_with<AF_INET6, 16>(text, 45);
}

std::string format_ipv4(const Ipv4Octets& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

std::string format_ipv6(const Ipv6Octets& a) { return asio::ip::address_v6(a).to_string(); }

}  // namespace velt::routing
