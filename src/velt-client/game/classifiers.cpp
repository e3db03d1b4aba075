#include "velt/client/game/classifiers.hpp"

#include <algorithm>
#include <array>

#include "velt/base/text.hpp"
#include "velt/client/game/traffic_classifiers.hpp"

namespace velt::client::game {
namespace {

struct PortRange {
  std::uint16_t first;
  std::uint16_t last;
};

template <std::size_t N>
bool in_ranges(const std::array<PortRange, N>& ranges, std::uint16_t port) {
  return std::any_of(ranges.begin(), ranges.end(), [port](PortRange r) { return port >= r.first && port <= r.last; });
}

constexpr std::array<PortRange, 7> kRelayPorts = {
    {{3478, 3481}, {5349, 5349}, {7790, 7790}, {8443, 8443}, {15000, 15000}, {19294, 19344}, {27000, 27200}}};
constexpr std::array<PortRange, 6> kVoiceRelayPorts = {
    {{2053, 2053}, {2083, 2083}, {3478, 3481}, {5349, 5349}, {8443, 8443}, {19294, 19344}}};
constexpr std::array<PortRange, 8> kGamePorts = {
    {{3074, 3074}, {4950, 4950}, {4955, 4955}, {6672, 6673}, {7777, 7784}, {7790, 7790}, {15000, 15050}, {27000, 27200}}};
constexpr std::array<PortRange, 6> kLocalDiscoveryPorts = {
    {{137, 139}, {1900, 1900}, {3702, 3702}, {5353, 5353}, {5355, 5355}, {27036, 27036}}};

bool in_range(std::uint16_t port, std::uint16_t first, std::uint16_t last) { return port >= first && port <= last; }
bool is_steam_port(std::uint16_t port) { return in_range(port, 27000, 27200); }

// An IPv4 block: network address and prefix length.
struct Block {
  std::array<std::uint8_t, 4> network;
  unsigned prefix;
  std::string_view text;

  bool contains(const asio::ip::address_v4& a) const {
    const std::uint32_t net = asio::ip::address_v4(network).to_uint();
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (a.to_uint() & mask) == net;
  }
};

// In the order they are tried.
constexpr std::array<Block, 7> kValveRelayBlocks = {{
    {{155, 133, 0, 0}, 16, "155.133.0.0/16"},
    {{162, 254, 192, 0}, 21, "162.254.192.0/21"},
    {{185, 25, 180, 0}, 22, "185.25.180.0/22"},
    {{103, 10, 124, 0}, 23, "103.10.124.0/23"},
    {{146, 66, 152, 0}, 21, "146.66.152.0/21"},
    {{45, 121, 184, 0}, 22, "45.121.184.0/22"},
    {{205, 196, 6, 0}, 24, "205.196.6.0/24"},
}};

constexpr std::array<Block, 2> kMarathonServerBlocks = {{
    {{35, 217, 0, 0}, 16, "35.217.0.0/16"},
    {{104, 29, 0, 0}, 16, "104.29.0.0/16"},
}};

// The built-in service domains, tried in this order.
// Steam: store, content, server, static content, community; then Valve.
constexpr std::array<std::string_view, 6> kSteamSuffixes = {
    "steampowered.com", "steamcontent.com", "steamserver.net",
    "steamstatic.com",  "steamcommunity.com", "valvesoftware.com",
};
// Discord's voice, chat, media, content and service domains.
constexpr std::array<std::string_view, 16> kDiscordSuffixes = {
    "discord.com",   "discord.gg",     "discord.media",     "discordapp.com", "discordapp.net", "discord.net",
    "discordcdn.com", "discord.dev",   "discord.new",       "discord.gift",   "discord.gifts",  "discord.co",
    "discord.store", "discord.design", "discordstatus.com", "dis.gd",
};
// Epic Games: the platform and its online services.
constexpr std::array<std::string_view, 2> kEpicSuffixes = {"epicgames.com", "epicgames.dev"};
// The cloud host of Marathon's game servers, with the first-label prefixes
// of its quality-of-service probes and of its relays.
constexpr std::string_view kCloudGameSuffix = "googleusercontent.com";
constexpr std::string_view kCloudQosPrefix = "qos-beacon.";
constexpr std::string_view kCloudRelayPrefix = "gsrelay-";
static_assert(kCloudQosPrefix.size() == 11 && kCloudRelayPrefix.size() == 8);

constexpr std::array<std::string_view, 3> kMarathonImages = {"marathon-win64-shipping.exe", "marathoneac.exe",
                                                              "marathon.exe"};

std::string_view strip_trailing_dots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}
bool starts_with(std::string_view s, std::string_view begin) { return s.substr(0, begin.size()) == begin; }

template <std::size_t N>
bool matches_any(std::string_view name, const std::array<std::string_view, N>& suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [name](std::string_view suffix) { return game_domain_matches_suffix(name, suffix); });
}

bool is_marathon_image(std::string_view lowered) {
  return std::find(kMarathonImages.begin(), kMarathonImages.end(), lowered) != kMarathonImages.end();
}

const std::array<std::uint8_t, 16> kRakNetMagic = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                                   0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

bool raknet_magic_at(base::ByteSpan p, std::size_t offset) {
  return p.size() >= offset + kRakNetMagic.size() &&
         std::equal(kRakNetMagic.begin(), kRakNetMagic.end(), p.begin() + static_cast<std::ptrdiff_t>(offset));
}

bool is_raknet_offline(base::ByteSpan p) {
  if (p.empty()) return false;
  if (p[0] >= 0x05 && p[0] <= 0x08 && p.size() >= 17) return raknet_magic_at(p, 1);
  if ((p[0] == 0x01 || p[0] == 0x02) && p.size() >= 25) return raknet_magic_at(p, 9);
  return false;
}

bool is_source_query(base::ByteSpan p) {
  if (p.size() < 5) return false;
  if (p[0] != 0xFF || p[1] != 0xFF || p[2] != 0xFF || p[3] != 0xFF) return false;
  const std::uint8_t kind = p[4];
  return kind == 'A' || kind == 'T' || kind == 'U' || kind == 'V' || kind == 'W';
}

bool is_v4(const asio::ip::udp::endpoint& e) { return e.address().is_v4(); }

}  // namespace

// --- port sets ---------------------------------------------------------------

bool is_relay_port(std::uint16_t port) { return in_ranges(kRelayPorts, port); }
bool is_voice_relay_port(std::uint16_t port) { return in_ranges(kVoiceRelayPorts, port); }
bool is_game_port(std::uint16_t port) { return in_ranges(kGamePorts, port); }
bool is_local_discovery_port(std::uint16_t port) { return in_ranges(kLocalDiscoveryPorts, port); }

// --- address blocks ------------------------------------------------------------

std::optional<std::string_view> valve_relay_cidr(const asio::ip::address_v4& address) {
  for (const Block& block : kValveRelayBlocks) {
    if (block.contains(address)) return block.text;
  }
  return std::nullopt;
}

bool is_marathon_server_address(const asio::ip::address_v4& address, std::uint16_t port) {
  if (!in_range(port, 50001, 50004)) return false;
  return std::any_of(kMarathonServerBlocks.begin(), kMarathonServerBlocks.end(),
                     [&](const Block& b) { return b.contains(address); });
}

std::optional<asio::ip::address_v4> ipv4_of(const net::TargetAddr& target) {
  if (target.kind != net::TargetAddr::Kind::Ipv4) return std::nullopt;
  return asio::ip::address_v4({target.octets[0], target.octets[1], target.octets[2], target.octets[3]});
}

// --- names ------------------------------------------------------------------------

bool game_domain_matches_suffix(std::string_view name, std::string_view suffix) {
  const std::string_view stripped = strip_trailing_dots(name);
  if (stripped.empty()) return false;
  const std::string lowered = base::ascii_lowercase(stripped);
  if (lowered == suffix) return true;
  return lowered.size() > suffix.size() && ends_with(lowered, suffix) &&
         lowered[lowered.size() - suffix.size() - 1] == '.';
}

bool is_steam_domain(std::string_view name) { return matches_any(name, kSteamSuffixes); }
bool is_discord_domain(std::string_view name) { return matches_any(name, kDiscordSuffixes); }
bool is_epic_domain(std::string_view name) { return matches_any(name, kEpicSuffixes); }

bool is_cloud_game_host(std::string_view name, std::uint16_t port) {
  if (!game_domain_matches_suffix(name, kCloudGameSuffix)) return false;
  const std::string lowered = base::ascii_lowercase(strip_trailing_dots(name));
  if (port == 3075 && starts_with(lowered, kCloudQosPrefix)) return true;
  return in_range(port, 30000, 31999) && starts_with(lowered, kCloudRelayPrefix);
}

// --- targets ------------------------------------------------------------------------

bool is_private_or_local_ipv4(const net::TargetAddr& target) {
  const auto a = ipv4_of(target);
  return a && is_private_or_local_address(*a);
}

bool is_public_target(const net::TargetAddr& target) {
  switch (target.kind) {
    case net::TargetAddr::Kind::Ipv4:
      return !is_private_or_local_address(*ipv4_of(target));
    case net::TargetAddr::Kind::Domain: {
      const std::string_view stripped = strip_trailing_dots(target.domain);
      if (stripped.empty()) return false;
      const std::string lowered = base::ascii_lowercase(stripped);
      return !ends_with(lowered, ".local") && !ends_with(lowered, ".lan") && !ends_with(lowered, ".home");
    }
    case net::TargetAddr::Kind::Ipv6:
      return false;
  }
  return false;
}

// --- payload signatures ---------------------------------------------------------------

bool is_voice_ip_discovery(base::ByteSpan p) {
  return p.size() == 74 && p[0] == 0x00 && (p[1] == 0x01 || p[1] == 0x02) && p[2] == 0x00 && p[3] == 0x46;
}

bool is_game_discovery_payload(base::ByteSpan p) { return is_raknet_offline(p) || is_source_query(p); }

// --- classifiers -------------------------------------------------------------------------

bool is_p2p_relay_port(const asio::ip::udp::endpoint& destination, base::ByteSpan payload) {
  if (!is_v4(destination)) return false;
  const std::uint16_t port = destination.port();
  if (is_relay_port(port) || is_stun_message(payload) || is_voice_ip_discovery(payload)) return true;
  return port == 443 && is_dtls_record(payload);
}

bool looks_like_game_packet(const asio::ip::udp::endpoint& destination, base::ByteSpan payload) {
  if (!is_v4(destination) || is_p2p_relay_port(destination, payload)) return false;
  const auto address = destination.address().to_v4();
  if (is_private_or_local_address(address) || is_fake_ip_address(address)) return false;
  if (payload.size() >= 48 && payload.size() <= 256) return true;
  return is_stun_message(payload) || is_game_port(destination.port());
}

bool is_generic_udp443(bool enabled, const net::TargetAddr& target, std::uint16_t port, base::ByteSpan payload) {
  if (!enabled || port != 443) return false;
  if (target.kind == net::TargetAddr::Kind::Domain && is_discord_domain(target.domain)) return false;
  if (payload.size() < 3) return true;
  return !is_stun_message(payload) && !is_dtls_record(payload);
}

bool classify_game_service_port(const net::TargetAddr& target, std::uint16_t port) {
  switch (target.kind) {
    case net::TargetAddr::Kind::Ipv4:
      return is_steam_port(port) && valve_relay_cidr(*ipv4_of(target)).has_value();
    case net::TargetAddr::Kind::Domain:
      if (is_steam_domain(target.domain) && is_steam_port(port)) return true;
      return is_epic_domain(target.domain) && is_game_port(port);
    case net::TargetAddr::Kind::Ipv6:
      return false;
  }
  return false;
}

bool is_realtime_voice_target(const net::TargetAddr& target, std::uint16_t port, base::ByteSpan payload,
                              bool include_game_ports) {
  if (is_voice_relay_port(port)) return true;
  if (target.kind == net::TargetAddr::Kind::Domain && is_discord_domain(target.domain)) return true;
  if (is_stun_message(payload)) return true;
  if (port == 443 && is_dtls_record(payload)) return true;
  if (is_voice_ip_discovery(payload)) return true;
  return include_game_ports && classify_game_service_port(target, port);
}

bool is_epic_realtime_target(const net::TargetAddr& target, std::uint16_t port, base::ByteSpan payload) {
  const bool platform = target.kind == net::TargetAddr::Kind::Domain &&
                        (is_epic_domain(target.domain) || is_steam_domain(target.domain));
  const bool stun_or_dtls = is_stun_message(payload) || is_dtls_record(payload);
  if ((is_relay_port(port) || port >= 50000) && (platform || stun_or_dtls)) return true;
  return port == 443 && stun_or_dtls;
}

bool is_steam_game_server(const net::TargetAddr& target, std::uint16_t port) {
  if (!is_steam_port(port)) return false;
  switch (target.kind) {
    case net::TargetAddr::Kind::Ipv4:
      return valve_relay_cidr(*ipv4_of(target)).has_value();
    case net::TargetAddr::Kind::Domain:
      return is_steam_domain(target.domain);
    case net::TargetAddr::Kind::Ipv6:
      return false;
  }
  return false;
}

bool is_game_port_public_target(const net::TargetAddr& target, std::uint16_t port) {
  if (!is_game_port(port)) return false;
  switch (target.kind) {
    case net::TargetAddr::Kind::Ipv4:
      return !is_private_or_local_address(*ipv4_of(target));
    case net::TargetAddr::Kind::Domain:
      return true;
    case net::TargetAddr::Kind::Ipv6:
      return false;
  }
  return false;
}

bool is_direct_udp_eligible(const asio::ip::udp::endpoint& destination) {
  return is_v4(destination) && !is_private_or_local_address(destination.address().to_v4()) &&
         !is_local_discovery_port(destination.port());
}

bool is_direct_udp_eligible_game(const asio::ip::udp::endpoint& destination) {
  const std::uint16_t port = destination.port();
  return is_v4(destination) && !is_private_or_local_address(destination.address().to_v4()) &&
         (port == 3075 || in_range(port, 30000, 31999));
}

// --- peers of direct sockets ----------------------------------------------------------

bool direct_peer_eligible(const asio::ip::udp::endpoint& peer) {
  if (!peer.address().is_v4()) return false;
  const auto a = peer.address().to_v4();
  const auto in_block = [&](std::uint32_t net, unsigned prefix) {
    return (a.to_uint() & (~std::uint32_t{0} << (32 - prefix))) == net;
  };
  const bool private_range =
      in_block(0x0A000000, 8) || in_block(0x64400000, 10) || in_block(0xAC100000, 12) || in_block(0xC0A80000, 16);
  if (private_range && a != asio::ip::address_v4({10, 7, 0, 255}) && !is_local_discovery_port(peer.port())) {
    return true;
  }
  return is_direct_udp_eligible(peer) || is_direct_udp_eligible_game(peer);
}

bool fallback_peer_eligible(const asio::ip::udp::endpoint& peer) { return is_direct_udp_eligible(peer); }


// --- processes ------------------------------------------------------------------------------

bool is_discord_process(const ProcessName& name) {
  if (!name || name->empty()) return false;
  const std::string lowered = base::ascii_lowercase(*name);
  return starts_with(lowered, "discord") && ends_with(lowered, ".exe");
}

bool is_turboplay_process(const RuntimeConfig& config, const ProcessName& name) {
  return is_configured_turboplay_process(config, name);
}

bool has_marathon_process(const std::set<std::string>& process_names) {
  return std::any_of(kMarathonImages.begin(), kMarathonImages.end(),
                     [&](std::string_view image) { return process_names.count(std::string(image)) != 0; });
}

bool is_marathon_server_target(const RuntimeConfig& config, const net::TargetAddr& target, std::uint16_t port) {
  if (!config.native_udp_game_realtime_enabled || !has_marathon_process(config.turboplay_process_names)) return false;
  switch (target.kind) {
    case net::TargetAddr::Kind::Ipv4:
      return is_marathon_server_address(*ipv4_of(target), port);
    case net::TargetAddr::Kind::Domain:
      return is_cloud_game_host(target.domain, port);
    case net::TargetAddr::Kind::Ipv6:
      return false;
  }
  return false;
}

bool is_marathon_realtime_target(const RuntimeConfig& config, const ProcessName& name,
                                 const net::TargetAddr& target, std::uint16_t port) {
  return is_turboplay_process(config, name) || is_marathon_server_target(config, target, port) ||
         classify_game_service_port(target, port);
}

// --- game profile --------------------------------------------------------------------------------

std::string_view decision_text(GamePolicyDecision decision) {
  switch (decision) {
    case GamePolicyDecision::NativeUdp:
      return "NATIVE_UDP";
    case GamePolicyDecision::Direct:
      return "DIRECT";
    case GamePolicyDecision::Drop:
      return "DROP";
  }
  return "DROP";
}

std::optional<GameProfile> decide_game_profile(const std::set<std::string>& process_names, const ProcessName& name,
                                               const net::TargetAddr& target, std::uint16_t port) {
  if (!has_marathon_process(process_names)) return std::nullopt;
  if (target.kind == net::TargetAddr::Kind::Ipv6) return std::nullopt;
  const bool marathon_app = name && is_marathon_image(base::ascii_lowercase(*name));
  const auto address = ipv4_of(target);
  const bool is_domain = target.kind == net::TargetAddr::Kind::Domain;

  if (address && is_marathon_server_address(*address, port)) return GameProfile{reason::kMarathonProfile};
  if (is_domain && is_cloud_game_host(target.domain, port)) return GameProfile{reason::kMarathonQos};
  if (is_steam_port(port) && ((address && valve_relay_cidr(*address)) || (is_domain && is_steam_domain(target.domain)))) {
    return GameProfile{reason::kValveRelay};
  }
  const bool public_target = is_public_target(target) && !(address && is_fake_ip_address(*address));
  if (public_target && port >= 1024 && port != 1900 && port != 5353 && marathon_app) {
    return GameProfile{reason::kMarathonFallback};
  }
  return std::nullopt;
}

namespace {
bool has_game_profile_for_address(const RuntimeConfig& config, const asio::ip::address_v4& address,
                                  std::uint16_t port) {
  return decide_game_profile(config.turboplay_process_names, std::nullopt, net::TargetAddr::ipv4(address.to_bytes()),
                             port)
      .has_value();
}
}  // namespace

const TrafficClassifiers& game_traffic_classifiers() {
  static const TrafficClassifiers table{
      &is_discord_process,     &is_turboplay_process, &has_game_profile_for_address,
      &is_p2p_relay_port,      &looks_like_game_packet, &is_game_port,
      &is_stun_message,        &is_dtls_record,       &is_private_or_local_address,
      &is_generic_udp443,      &valve_relay_cidr,
  };
  return table;
}

}  // namespace velt::client::game

namespace velt::client {

// The flow engine's generic address test (traffic_classifiers.hpp), kept
// with the address screening that builds on it.
bool is_private_or_local_address(const asio::ip::address_v4& address) {
  const auto b = address.to_bytes();
  if (address.to_uint() == 0 || address.to_uint() == 0xFFFFFFFFu) return true;
  if (b[0] == 10 || b[0] == 127) return true;
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return true;
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return true;
  if (b[0] == 192 && b[1] == 168) return true;
  if (b[0] == 169 && b[1] == 254) return true;
  return (b[0] & 0xF0) == 224;
}

}  // namespace velt::client
