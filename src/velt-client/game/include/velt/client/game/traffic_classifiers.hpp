#pragma once
// The traffic tests the VPN flow engine asks about each UDP datagram and
// flow: who the application is, whether the traffic looks like game,
// relay or voice traffic, which addresses count as private, and which block
// a direct host route covers. The dispatcher, the flow tasks and the direct
// route leases reach them through this table, so the game and realtime
// policy plugs in as one set of functions.
//
// `plain_traffic_classifiers()` recognises no game, relay or voice traffic:
// every flow takes the plain path (association through the tunnel, or
// direct), and every direct host route is its address's own. It answers the generic tests (STUN and DTLS framing, private
// addresses, configured process names, generic UDP/443) exactly.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "velt/client/config/runtime_config.hpp"
#include "velt/net/target_addr.hpp"
#include "velt/client/routing/owner_process.hpp"

namespace velt::client {

using PayloadView = std::span<const std::uint8_t>;

struct TrafficClassifiers {
  bool (*is_discord_process)(const OwnerName& name);
  bool (*is_turboplay_process)(const RuntimeConfig& config, const OwnerName& name);
  // A game profile applies to this IPv4 destination for the configured
  // process-name set, without an application name.
  bool (*has_game_profile_for_address)(const RuntimeConfig& config, const asio::ip::address_v4& address,
                                       std::uint16_t port);
  bool (*is_p2p_relay_port)(const asio::ip::udp::endpoint& destination, PayloadView payload);
  bool (*looks_like_game_packet)(const asio::ip::udp::endpoint& destination, PayloadView payload);
  bool (*is_game_port)(std::uint16_t port);
  bool (*is_stun_message)(PayloadView payload);
  bool (*is_dtls_record)(PayloadView payload);
  bool (*is_private_or_local_address)(const asio::ip::address_v4& address);
  bool (*is_generic_udp443)(bool enabled, const net::TargetAddr& target, std::uint16_t port, PayloadView payload);
  // The block a direct host route to this address covers, as its CIDR text;
  // nothing when the route is the address's own (/32).
  std::optional<std::string_view> (*host_route_block)(const asio::ip::address_v4& address);
};

const TrafficClassifiers& plain_traffic_classifiers();

// The generic tests of the plain set, usable on their own.
bool is_stun_message(PayloadView payload);
bool is_dtls_record(PayloadView payload);
// 0.0.0.0, 10/8, 127/8, 100.64/10, 172.16/12, 192.168/16, 169.254/16,
// 224/4 and 255.255.255.255 (kept with the game room's address screening,
// classifiers.cpp).
bool is_private_or_local_address(const asio::ip::address_v4& address);
// True for 198.18.0.0/15, the fake-address range.
bool is_fake_ip_address(const asio::ip::address_v4& address);
// An `Ipv4` target whose address is private or local.
bool is_private_or_local_target(const TrafficClassifiers& c, const net::TargetAddr& target);

}  // namespace velt::client
