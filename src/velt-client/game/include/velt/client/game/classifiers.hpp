#pragma once
// The game and realtime traffic tests: port sets, address blocks, the
// built-in service domains, payload signatures of well-known realtime
// protocols and the owning process's image name. Every test is a pure
// synchronous function of its arguments and the read-only configuration;
// none takes a lock, and none allocates beyond one lower-cased copy of a name.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "velt/base/bytes.hpp"
#include "velt/client/game/traffic_classifiers.hpp"
#include "velt/client/config/runtime_config.hpp"
#include "velt/net/target_addr.hpp"

namespace velt::client::game {

// --- port sets (ranges inclusive) -------------------------------------------

// 3478-3481, 5349, 7790, 8443, 15000, 19294-19344, 27000-27200.
bool is_relay_port(std::uint16_t port);
// 2053, 2083, 3478-3481, 5349, 8443, 19294-19344.
bool is_voice_relay_port(std::uint16_t port);
// 3074, 4950, 4955, 6672, 6673, 7777-7784, 7790, 15000-15050, 27000-27200.
bool is_game_port(std::uint16_t port);
// 137, 138, 139, 1900, 3702, 5353, 5355, 27036 (the adapter's own list,
// velt/tun/local_traffic.hpp).
bool is_local_discovery_port(std::uint16_t port);
// The ports whose datagrams the dispatcher keeps on one flow per source:
// 3074, 3478-3481, 4950, 4955, 5349, 6672, 6673, 7777-7784, 7790, 8443, 15000,
// 19300-19399, 27000-27200 and 50000 up (why 19300-19399 beside the relay
// ports' 19294-19344: classifiers.cpp).
bool is_per_source_port(std::uint16_t port);

// Local discovery or broadcast traffic, which never makes a flow: IPv6
// multicast, or IPv4 traffic the adapter counts as local (224/4, the adapter
// and limited broadcast addresses, a local discovery port).
bool is_local_discovery_destination(const asio::ip::udp::endpoint& destination);

// --- address blocks ---------------------------------------------------------

// Private or local addresses (is_private_or_local_address) and the STUN and
// DTLS signatures (is_stun_message, is_dtls_record) are the flow engine's
// generic tests (traffic_classifiers.hpp); 240/4 and 198.18/15 count as
// public there.
// The first Valve relay block that holds the address, as written in the
// block list ("155.133.0.0/16", ...).
std::optional<std::string_view> valve_relay_cidr(const asio::ip::address_v4& address);
// 35.217.0.0/16 or 104.29.0.0/16 on port 50001-50004.
bool is_marathon_server_address(const asio::ip::address_v4& address, std::uint16_t port);

// --- names ------------------------------------------------------------------

// Trailing dots stripped and ASCII letters lower-cased, `name` equals
// `suffix` or ends with "." + `suffix`. A name of dots only matches nothing.
bool game_domain_matches_suffix(std::string_view name, std::string_view suffix);
bool is_steam_domain(std::string_view name);
bool is_discord_domain(std::string_view name);
bool is_epic_domain(std::string_view name);
// A name of the cloud host of Marathon's servers: its quality-of-service
// probes on port 3075, its relays on 30000-31999.
bool is_cloud_game_host(std::string_view name, std::uint16_t port);

// --- targets ----------------------------------------------------------------

// An `Ipv4` target whose address is private or local; false for names and IPv6.
bool is_private_or_local_ipv4(const net::TargetAddr& target);
// `Ipv4`: not private or local. `Domain`: non-empty without trailing dots and
// not ending ".local", ".lan" or ".home". `Ipv6`: false.
bool is_public_target(const net::TargetAddr& target);

// --- payload signatures -----------------------------------------------------

// 74 bytes: 00, 01 or 02, 00 46.
bool is_voice_ip_discovery(base::ByteSpan payload);
// A RakNet offline message, else a Source engine query.
bool is_game_discovery_payload(base::ByteSpan payload);

// --- classifiers ------------------------------------------------------------

bool is_p2p_relay_port(const asio::ip::udp::endpoint& destination, base::ByteSpan payload);
bool looks_like_game_packet(const asio::ip::udp::endpoint& destination, base::ByteSpan payload);
// True means drop: generic UDP/443 (QUIC) while `enabled`.
bool is_generic_udp443(bool enabled, const net::TargetAddr& target, std::uint16_t port, base::ByteSpan payload);
bool classify_game_service_port(const net::TargetAddr& target, std::uint16_t port);
bool is_realtime_voice_target(const net::TargetAddr& target, std::uint16_t port, base::ByteSpan payload,
                              bool include_game_ports);
bool is_epic_realtime_target(const net::TargetAddr& target, std::uint16_t port, base::ByteSpan payload);
bool is_steam_game_server(const net::TargetAddr& target, std::uint16_t port);
bool is_game_port_public_target(const net::TargetAddr& target, std::uint16_t port);
bool is_direct_udp_eligible(const asio::ip::udp::endpoint& destination);
bool is_direct_udp_eligible_game(const asio::ip::udp::endpoint& destination);

// --- peers of direct sockets ---------------------------------------------------

// A peer a direct socket may send to: a private IPv4 address (10/8,
// 100.64/10, 172.16/12, 192.168/16, not the adapter broadcast) on a port outside the
// local-discovery ports, or a public one the direct UDP tests accept.
bool direct_peer_eligible(const asio::ip::udp::endpoint& peer);

// A peer the game P2P direct fallback may send to: a public game peer.
bool fallback_peer_eligible(const asio::ip::udp::endpoint& peer);

// --- processes --------------------------------------------------------------

// Begins with "discord" and ends with ".exe", in any letter case.
bool is_discord_process(const OwnerName& name);
// The name, ASCII-lower-cased (not trimmed), is in `turboplay_process_names`.
bool is_turboplay_process(const RuntimeConfig& config, const OwnerName& name);
// A flow of a configured game process stays on its upstream while that
// upstream is degraded (the route's `pinned`).
bool keeps_degraded_upstream(const RuntimeConfig& config, const OwnerName& name);
// One of the three Marathon image names is configured.
bool has_marathon_process(const std::set<std::string>& process_names);
// Marathon realtime is on, Marathon is configured, and the target is one of
// its servers (an address block on 50001-50004, or a cloud-host name).
bool is_marathon_server_target(const RuntimeConfig& config, const net::TargetAddr& target, std::uint16_t port);
bool is_marathon_realtime_target(const RuntimeConfig& config, const OwnerName& name,
                                 const net::TargetAddr& target, std::uint16_t port);

// --- game profile -----------------------------------------------------------

enum class GamePolicyDecision : std::uint8_t { NativeUdp = 0, Direct = 1, Drop = 2 };

// "NATIVE_UDP", "DIRECT", "DROP".
std::string_view decision_text(GamePolicyDecision decision);

namespace reason {
inline constexpr std::string_view kMarathonProfile = "marathon_profile_native_udp";
inline constexpr std::string_view kMarathonQos = "marathon_qos_native_udp";
inline constexpr std::string_view kValveRelay = "valve_relay_native_udp";
inline constexpr std::string_view kMarathonFallback = "marathon_native_udp_fallback";
// Reasons of the flow engine's own decisions (always DROP).
inline constexpr std::string_view kRouteBlock = "route_block";
inline constexpr std::string_view kNativeUdpDisabled = "native_udp_disabled";
inline constexpr std::string_view kNativeUdpUnavailable = "native_udp_unavailable";
inline constexpr std::string_view kDirectEgressUnavailable = "direct_egress_unavailable";
inline constexpr std::string_view kLegacyForbidden = "legacy_forbidden";
}  // namespace reason

struct GameProfile {
  std::string_view reason;
  GamePolicyDecision decision = GamePolicyDecision::NativeUdp;
  bool operator==(const GameProfile&) const = default;
};

// The built-in profile for a flow of `name` to the target, while a Marathon
// executable is configured; every profile decides NATIVE_UDP.
std::optional<GameProfile> decide_game_profile(const std::set<std::string>& process_names, const OwnerName& name,
                                               const net::TargetAddr& target, std::uint16_t port);

// What the game tests say of a flow's owner and target, each read once (the
// name lower-cased, the address or the stripped lower-cased name).
struct FlowClassification {
  bool discord_app = false;       // is_discord_process
  bool configured_game = false;   // is_turboplay_process
  std::optional<GameProfile> profile;  // decide_game_profile with the configured names
  bool marathon_realtime = false;  // is_marathon_realtime_target
  bool operator==(const FlowClassification&) const = default;
};

FlowClassification classify_flow(const RuntimeConfig& config, const OwnerName& owner, const net::TargetAddr& target,
                                 std::uint16_t port);

// The flow engine's traffic tests with the game and realtime policy: what
// VPN mode runs with.
const TrafficClassifiers& game_traffic_classifiers();

}  // namespace velt::client::game
