#pragma once
// Traffic of the machine's own network that never leaves it: multicast, the
// broadcast addresses and the local discovery and name-service ports. The
// adapter drops it on ingress, and the flows and direct sockets ask the same
// test.

#include <algorithm>
#include <array>
#include <cstdint>

#include "velt/tun/ipv4.hpp"

namespace velt::tun {

// The adapter subnet's broadcast address, 10.7.0.255. It is fixed: it does
// not follow the configured adapter address.
inline constexpr Ipv4 kAdapterBroadcast = 0x0A0700FF;
inline constexpr Ipv4 kLimitedBroadcast = 0xFFFFFFFF;

// NetBIOS (137-139), SSDP (1900), WS-Discovery (3702), mDNS (5353), LLMNR
// (5355) and Steam's LAN discovery (27036).
inline constexpr std::array<std::uint16_t, 8> kLocalDiscoveryPorts = {137, 138, 139, 1900, 3702, 5353, 5355, 27036};

inline constexpr bool is_local_discovery_port(std::uint16_t port) {
  return std::find(kLocalDiscoveryPorts.begin(), kLocalDiscoveryPorts.end(), port) != kLocalDiscoveryPorts.end();
}

// 224.0.0.0/4, either broadcast address, or a local discovery port.
inline constexpr bool is_local_traffic(Ipv4 destination, std::uint16_t port) {
  if ((destination & 0xF0000000u) == 0xE0000000u) return true;
  if (destination == kAdapterBroadcast || destination == kLimitedBroadcast) return true;
  return is_local_discovery_port(port);
}

}  // namespace velt::tun
