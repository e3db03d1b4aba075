/*
 * Copies addresses between the two representations octet by octet. The family follows the
 * address's type, not its value, so an IPv4-mapped IPv6 address stays IPv6. Only socket_addr_of
 * carries a scope id over; from_asio_address drops it.
 */
#include "velt/net/asio_addr.hpp"

#include <algorithm>

namespace velt::net {

asio::ip::address to_asio_address(const IpAddr& ip) {
  if (ip.is_v4()) {
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
  }
  asio::ip::address_v6::bytes_type b{};
  std::copy(ip.bytes.begin(), ip.bytes.end(), b.begin());
  return asio::ip::address_v6(b);
}

IpAddr from_asio_address(const asio::ip::address& ip) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return IpAddr::v4(b[0], b[1], b[2], b[3]);
  }
  IpAddr out;
  out.family = IpAddr::Family::V6;
  const auto b = ip.to_v6().to_bytes();
  std::copy(b.begin(), b.end(), out.bytes.begin());
  return out;
}

SocketAddr socket_addr_of(const asio::ip::address& ip, std::uint16_t port) {
  SocketAddr out{from_asio_address(ip), port, 0};
  // to_v6() throws on an IPv4 address, so the family is tested first; IPv4 keeps scope id 0.
  if (ip.is_v6()) out.scope_id = static_cast<std::uint32_t>(ip.to_v6().scope_id());
  return out;
}

std::optional<asio::ip::address_v4> ipv4_of(const TargetAddr& target) {
  if (target.kind != TargetAddr::Kind::Ipv4) return std::nullopt;
  return asio::ip::address_v4({target.octets[0], target.octets[1], target.octets[2], target.octets[3]});
}

}  // namespace velt::net
