#pragma once
// Conversions between the system's address types and Asio's: the one place
// where an `IpAddr`, `SocketAddr` or `TargetAddr` meets an Asio address.

#include <cstdint>
#include <optional>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

#include "velt/net/ip_addr.hpp"
#include "velt/net/target_addr.hpp"

namespace velt::net {

// Asio's form of an address of either family (IPv6 without a scope id).
asio::ip::address to_asio_address(const IpAddr& ip);
IpAddr from_asio_address(const asio::ip::address& ip);
// The address with the port; an IPv6 address keeps its scope id.
SocketAddr socket_addr_of(const asio::ip::address& ip, std::uint16_t port);

// The address of an `Ipv4` target; nothing for names and IPv6.
std::optional<asio::ip::address_v4> ipv4_of(const TargetAddr& target);

}  // namespace velt::net
