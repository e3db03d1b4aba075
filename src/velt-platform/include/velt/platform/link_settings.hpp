#pragma once
// The settings of a network interface that VPN mode changes on its adapter
// (whether the link is up, its MTU, its IPv4 addresses), read before the
// change so that the client can leave the interface as it found it.
//
// Linux: a persistent tun device outlives the client, so what the client
// set on it is put back when the client ends. Windows: the adapter's
// settings belong to the adapter (which the client creates, or reuses as
// the previous run left it); nothing is read there and nothing put back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>

namespace velt::platform {

struct LinkAddress {
  asio::ip::address_v4 address;
  std::uint8_t prefix_len = 0;
  bool operator==(const LinkAddress&) const = default;
};

struct LinkSettings {
  bool up = false;
  std::uint32_t mtu = 0;
  std::vector<LinkAddress> ipv4;
};

// The interface's settings now; nothing when there is no such interface
// (or on Windows).
std::optional<LinkSettings> read_link_settings(std::string_view name);

// Sets the MTU of the interface `name` (Windows: of the interface `index`,
// for IPv4 and, where the interface has it, IPv6); false when the system
// refused.
bool set_link_mtu(std::string_view name, std::uint32_t index, std::uint16_t mtu);

// Puts the interface back as `found`: the IPv4 addresses it has now and did
// not have then are removed, the MTU is set back and a link that was down
// is brought down again. Failures are dropped (the interface may be gone).
void restore_link_settings(std::string_view name, const LinkSettings& found);

}  // namespace velt::platform
