/*
 * Decides what kind of traffic a flow or datagram is (relay, voice, game, discovery, web) from its
 * port, address block, domain name, payload bytes and owning process. The public functions take
 * raw names and targets, bring them into a lower-cased owner name and a Place, and pass these to
 * helpers in the unnamed namespace that rely on that form. classify_flow does this once and runs
 * several tests over the same values. The tests read constant tables and the caller's
 * configuration and keep no state here, so they need no order of calls. game_traffic_classifiers
 * hands a set of them to the flow engine as function pointers.
 */
#include "velt/client/game/classifiers.hpp"

#include <algorithm>
#include <array>

#include "velt/base/big_endian.hpp"
#include "velt/base/text.hpp"
#include "velt/client/game/traffic_classifiers.hpp"
#include "velt/net/asio_addr.hpp"
#include "velt/tun/local_traffic.hpp"

namespace velt::client::game {
namespace {

// Both ends are included, so a single port is written with first equal to last, as in {5349,
// 5349}.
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
// Neither a subset nor a superset of kRelayPorts: 2053 and 2083 are only here, while 7790, 15000
// and 27000-27200 are only there. A change to one set does not carry over to the other.
constexpr std::array<PortRange, 6> kVoiceRelayPorts = {
    {{2053, 2053}, {2083, 2083}, {3478, 3481}, {5349, 5349}, {8443, 8443}, {19294, 19344}}};
// Overlaps kRelayPorts at 7790, 15000 and 27000-27200. looks_like_game_packet asks the relay test
// first, so on those ports the relay answer wins.
constexpr std::array<PortRange, 8> kGamePorts = {
    {{3074, 3074}, {4950, 4950}, {4955, 4955}, {6672, 6673}, {7777, 7784}, {7790, 7790}, {15000, 15050}, {27000, 27200}}};
// The destination ports whose datagrams the dispatcher keeps on one flow per
// source: the relay and game ports above, every port from 50000 up, and
// 19300-19399 where the relay set has 19294-19344. Both ranges are meant:
// the relay range says which datagrams are relay traffic (and count as
// recent relay activity), the wider grouping range only keeps one source's
// voice media, whichever port of the block it picks, on one flow and so on
// one NAT mapping; 19345-19399 is grouped without being relay traffic, and
// 19294-19299 is relay traffic that the relay test itself groups.
constexpr std::array<PortRange, 13> kPerSourcePorts = {{{3478, 3481},
                                                        {19300, 19399},
                                                        {50000, 65535},
                                                        {3074, 3074},
                                                        {4950, 4950},
                                                        {4955, 4955},
                                                        {5349, 5349},
                                                        {7790, 7790},
                                                        {8443, 8443},
                                                        {15000, 15000},
                                                        {27000, 27200},
                                                        {7777, 7784},
                                                        {6672, 6673}}};

bool in_range(std::uint16_t port, std::uint16_t first, std::uint16_t last) { return port >= first && port <= last; }
bool is_steam_port(std::uint16_t port) { return in_range(port, 27000, 27200); }

// An IPv4 block: network address and prefix length.
struct Block {
  // The bits after the prefix must be zero: contains compares the masked address with this value
  // unmasked, so a stray host bit would make the block match nothing.
  std::array<std::uint8_t, 4> network;
  unsigned prefix;
  // The form valve_relay_cidr returns. It is written by hand beside network and prefix, so all
  // three must be changed together.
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
// The closing dot makes this a whole first label: "qos-beacon.x" fits and "qos-beacon2.x" does
// not. The relay prefix below is open-ended and takes whatever follows its hyphen.
constexpr std::string_view kCloudQosPrefix = "qos-beacon.";
constexpr std::string_view kCloudRelayPrefix = "gsrelay-";
static_assert(kCloudQosPrefix.size() == 11 && kCloudRelayPrefix.size() == 8);

// Kept in lower case because the comparisons are exact: is_marathon_image gets a lowered name, and
// has_marathon_process looks these strings up unchanged in the configured set, where
// "Marathon.exe" would not be found.
constexpr std::array<std::string_view, 3> kMarathonImages = {"marathon-win64-shipping.exe", "marathoneac.exe",
                                                              "marathon.exe"};

// A fully qualified name such as "discord.com." must compare equal to the table entry. A name made
// of dots alone becomes empty, which the suffix test refuses.
std::string_view strip_trailing_dots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

bool ends_with(std::string_view s, std::string_view end) {
  // The length test comes first because the unsigned subtraction would wrap for a shorter string
  // and substr would then throw.
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}
// substr cuts the count to what is there, so a string shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view s, std::string_view begin) { return s.substr(0, begin.size()) == begin; }

bool is_marathon_image(std::string_view lowered) {
  return std::find(kMarathonImages.begin(), kMarathonImages.end(), lowered) != kMarathonImages.end();
}

// --- a flow's owner and target, read once ------------------------------------
// The tests below read the owner's name lower-cased, and a target's address or
// its name (trailing dots stripped, lower-cased); a flow derives these once.

// The owner's name lower-cased (not trimmed); nothing when unknown.
using LoweredName = std::optional<std::string>;

// An unknown owner stays nullopt and an empty name stays an empty string; tests that must not
// match an empty name check for it themselves.
LoweredName lowered_owner(const OwnerName& name) {
  if (!name) return std::nullopt;
  return base::ascii_lowercase(*name);
}

std::string lowered_domain(std::string_view name) { return base::ascii_lowercase(strip_trailing_dots(name)); }

// `lowered` equals `suffix` or ends with "." + `suffix`; an empty name matches
// nothing.
bool lowered_matches_suffix(std::string_view lowered, std::string_view suffix) {
  if (lowered.empty()) return false;
  if (lowered == suffix) return true;
  // The character before the suffix must be a dot, so that only whole labels match.
  // "cdn.discord.com" (15 characters) against "discord.com" (11) looks at index 3, a dot, and
  // matches; "notdiscord.com" looks at index 2, a "t", and does not. The strict size test keeps
  // that index from wrapping.
  return lowered.size() > suffix.size() && ends_with(lowered, suffix) &&
         lowered[lowered.size() - suffix.size() - 1] == '.';
}

template <std::size_t N>
bool lowered_matches_any(std::string_view lowered, const std::array<std::string_view, N>& suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [lowered](std::string_view suffix) { return lowered_matches_suffix(lowered, suffix); });
}

bool steam_domain(std::string_view lowered) { return lowered_matches_any(lowered, kSteamSuffixes); }
bool epic_domain(std::string_view lowered) { return lowered_matches_any(lowered, kEpicSuffixes); }

// Name and port must agree in pairs: port 3075 with the probe prefix, or 30000-31999 with the
// relay prefix. A relay name on 3075 fails, and so does the bare suffix on either port. The name
// must already be lowered.
bool cloud_game_host(std::string_view lowered, std::uint16_t port) {
  if (!lowered_matches_suffix(lowered, kCloudGameSuffix)) return false;
  if (port == 3075 && starts_with(lowered, kCloudQosPrefix)) return true;
  return in_range(port, 30000, 31999) && starts_with(lowered, kCloudRelayPrefix);
}

// A target and port as the tests read them.
struct Place {
  // kind and address must agree: the switches below dereference address under Kind::Ipv4 without
  // testing it, so places should be made by place_of.
  net::TargetAddr::Kind kind;
  std::optional<asio::ip::address_v4> address;  // an Ipv4 target's
  std::string domain;                           // a Domain target's, lowered
  std::uint16_t port;
};

Place place_of(const net::TargetAddr& target, std::uint16_t port) {
  Place p{target.kind, net::ipv4_of(target), {}, port};
  if (target.kind == net::TargetAddr::Kind::Domain) p.domain = lowered_domain(target.domain);
  return p;
}

// Names are judged by their ending alone and are not resolved. With the dot in the ending,
// "printer.local" is refused while "mylocal" passes. IPv6 targets do not count as public here.
bool public_place(const Place& p) {
  switch (p.kind) {
    case net::TargetAddr::Kind::Ipv4:
      return !is_private_or_local_address(*p.address);
    case net::TargetAddr::Kind::Domain:
      return !p.domain.empty() && !ends_with(p.domain, ".local") && !ends_with(p.domain, ".lan") &&
             !ends_with(p.domain, ".home");
    case net::TargetAddr::Kind::Ipv6:
      return false;
  }
  return false;
}

// Steam needs its own port range, whether it is known by address block or by name, while an Epic
// name may use any game port: on 3074 an epicgames.com host passes and a steampowered.com host
// does not.
bool game_service_place(const Place& p) {
  switch (p.kind) {
    case net::TargetAddr::Kind::Ipv4:
      return is_steam_port(p.port) && valve_relay_cidr(*p.address).has_value();
    case net::TargetAddr::Kind::Domain:
      if (steam_domain(p.domain) && is_steam_port(p.port)) return true;
      return epic_domain(p.domain) && is_game_port(p.port);
    case net::TargetAddr::Kind::Ipv6:
      return false;
  }
  return false;
}

bool marathon_server_place(const RuntimeConfig& config, const Place& p) {
  // Both the realtime switch and a configured Marathon image are required. profile_of asks only
  // for the image, so with the switch off a flow to a game server can have a profile without being
  // realtime.
  if (!config.native_udp_game_realtime_enabled || !has_marathon_process(config.turboplay_process_names)) return false;
  switch (p.kind) {
    case net::TargetAddr::Kind::Ipv4:
      return is_marathon_server_address(*p.address, p.port);
    case net::TargetAddr::Kind::Domain:
      return cloud_game_host(p.domain, p.port);
    case net::TargetAddr::Kind::Ipv6:
      return false;
  }
  return false;
}

bool discord_owner(const LoweredName& owner) {
  // Matching both ends admits variants such as "discordcanary.exe". The name has to be the bare
  // image name, since a full path would fail the prefix.
  return owner && !owner->empty() && starts_with(*owner, "discord") && ends_with(*owner, ".exe");
}

bool configured_game_owner(const RuntimeConfig& config, const LoweredName& owner) {
  // An exact lookup with the lowered name, so configured entries match only when they are in lower
  // case.
  return owner && !config.turboplay_process_names.empty() && config.turboplay_process_names.count(*owner) != 0;
}

bool marathon_realtime(const RuntimeConfig& config, const LoweredName& owner, const Place& p) {
  // One reason is enough. A configured owner counts whatever the target is, and a Steam or Epic
  // game service counts even when no process is configured.
  return configured_game_owner(config, owner) || marathon_server_place(config, p) || game_service_place(p);
}

// The first match gives the reason, so the order matters: server block, cloud host, Valve relay,
// then the fallback. The first three go by the target alone and work with an unknown owner; only
// the fallback needs a Marathon process as owner.
std::optional<GameProfile> profile_of(const std::set<std::string>& process_names, const LoweredName& owner,
                                      const Place& p) {
  if (!has_marathon_process(process_names)) return std::nullopt;
  if (p.kind == net::TargetAddr::Kind::Ipv6) return std::nullopt;
  const bool marathon_app = owner && is_marathon_image(*owner);
  const auto& address = p.address;
  const bool is_domain = p.kind == net::TargetAddr::Kind::Domain;

  if (address && is_marathon_server_address(*address, p.port)) return GameProfile{reason::kMarathonProfile};
  // Probe and relay hosts both get this one reason; the profile does not tell them apart.
  if (is_domain && cloud_game_host(p.domain, p.port)) return GameProfile{reason::kMarathonQos};
  if (is_steam_port(p.port) && ((address && valve_relay_cidr(*address)) || (is_domain && steam_domain(p.domain)))) {
    return GameProfile{reason::kValveRelay};
  }
  // Fake addresses (198.18.x.x and 198.19.x.x) are excluded separately because public_place lets
  // them through.
  const bool public_target = public_place(p) && !(address && is_fake_ip_address(*address));
  // The broadest test, so it stays last: a Marathon process sending to a public target on port
  // 40000 lands here, while ports below 1024 and the two named ones are left without a profile.
  if (public_target && p.port >= 1024 && p.port != 1900 && p.port != 5353 && marathon_app) {
    return GameProfile{reason::kMarathonFallback};
  }
  return std::nullopt;
}

const std::array<std::uint8_t, 16> kRakNetMagic = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                                   0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

bool raknet_magic_at(base::ByteSpan p, std::size_t offset) {
  // The size test guards the comparison, which reads 16 bytes from offset without checking bounds
  // itself.
  return p.size() >= offset + kRakNetMagic.size() &&
         std::equal(kRakNetMagic.begin(), kRakNetMagic.end(), p.begin() + static_cast<std::ptrdiff_t>(offset));
}

bool is_raknet_offline(base::ByteSpan p) {
  if (p.empty()) return false;
  // The magic follows the type byte directly, so 1 + 16 = 17 bytes are needed.
  if (p[0] >= 0x05 && p[0] <= 0x08 && p.size() >= 17) return raknet_magic_at(p, 1);
  // Here eight more bytes stand between the type byte and the magic, so it starts at 9 and 9 + 16
  // = 25 bytes are needed.
  if ((p[0] == 0x01 || p[0] == 0x02) && p.size() >= 25) return raknet_magic_at(p, 9);
  return false;
}

// Four 0xFF bytes and a known letter decide; whatever follows the fifth byte is not looked at.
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
bool is_local_discovery_port(std::uint16_t port) { return tun::is_local_discovery_port(port); }
bool is_per_source_port(std::uint16_t port) { return in_ranges(kPerSourcePorts, port); }

// An IPv6 destination is judged by multicast alone and its port plays no part. For IPv4, address
// and port both go to the tun layer's test, the address as a host-order integer.
bool is_local_discovery_destination(const asio::ip::udp::endpoint& destination) {
  const auto a = destination.address();
  if (a.is_v6()) return a.to_v6().is_multicast();
  return tun::is_local_traffic(a.to_v4().to_uint(), destination.port());
}

// --- address blocks ------------------------------------------------------------

std::optional<std::string_view> valve_relay_cidr(const asio::ip::address_v4& address) {
  // The blocks do not overlap, so at most one can match. The returned view points at a string
  // literal and stays valid after the call.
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

// --- names ------------------------------------------------------------------------

bool game_domain_matches_suffix(std::string_view name, std::string_view suffix) {
  // Only the name is normalised. The suffix has to be given in lower case and without a leading
  // dot.
  return lowered_matches_suffix(lowered_domain(name), suffix);
}

bool is_steam_domain(std::string_view name) { return steam_domain(lowered_domain(name)); }
bool is_discord_domain(std::string_view name) { return lowered_matches_any(lowered_domain(name), kDiscordSuffixes); }
bool is_epic_domain(std::string_view name) { return epic_domain(lowered_domain(name)); }

bool is_cloud_game_host(std::string_view name, std::uint16_t port) { return cloud_game_host(lowered_domain(name), port); }

// --- targets ------------------------------------------------------------------------

bool is_private_or_local_ipv4(const net::TargetAddr& target) {
  const auto a = net::ipv4_of(target);
  return a && is_private_or_local_address(*a);
}

// Port 0 is a filler: public_place does not read the port.
bool is_public_target(const net::TargetAddr& target) { return public_place(place_of(target, 0)); }

// --- payload signatures ---------------------------------------------------------------

bool is_voice_ip_discovery(base::ByteSpan p) {
  // Bytes 2 and 3 are a big-endian length of 0x0046 = 70, which is the 74 bytes less the four-byte
  // header. The exact size is tested first, so the indexed bytes exist.
  return p.size() == 74 && p[0] == 0x00 && (p[1] == 0x01 || p[1] == 0x02) && p[2] == 0x00 && p[3] == 0x46;
}

bool is_game_discovery_payload(base::ByteSpan p) { return is_raknet_offline(p) || is_source_query(p); }

// --- classifiers -------------------------------------------------------------------------

bool is_p2p_relay_port(const asio::ip::udp::endpoint& destination, base::ByteSpan payload) {
  // Port or payload can each decide: port 3478 counts with an empty payload, and a STUN message
  // counts on any port. DTLS is accepted only on 443. IPv6 destinations are refused before any of
  // this.
  if (!is_v4(destination)) return false;
  const std::uint16_t port = destination.port();
  if (is_relay_port(port) || is_stun_message(payload) || is_voice_ip_discovery(payload)) return true;
  return port == 443 && is_dtls_record(payload);
}

bool looks_like_game_packet(const asio::ip::udp::endpoint& destination, base::ByteSpan payload) {
  // Relay traffic is ruled out first, so a datagram to port 27015 is not a game packet here
  // although kGamePorts contains that port.
  if (!is_v4(destination) || is_p2p_relay_port(destination, payload)) return false;
  const auto address = destination.address().to_v4();
  if (is_private_or_local_address(address) || is_fake_ip_address(address)) return false;
  // Within this size range the port no longer matters: 100 bytes to a public address on port 9000
  // count as a game packet, while 300 bytes to the same place do not.
  if (payload.size() >= 48 && payload.size() <= 256) return true;
  return is_stun_message(payload) || is_game_port(destination.port());
}

bool is_generic_udp443(bool enabled, const net::TargetAddr& target, std::uint16_t port, base::ByteSpan payload) {
  if (!enabled || port != 443) return false;
  // Only a target given by name can be recognised as Discord. One given by address is kept out
  // only if its payload is STUN or DTLS.
  if (target.kind == net::TargetAddr::Kind::Domain && is_discord_domain(target.domain)) return false;
  // Too short for either signature, so it counts as generic; this includes an empty payload.
  if (payload.size() < 3) return true;
  return !is_stun_message(payload) && !is_dtls_record(payload);
}

bool classify_game_service_port(const net::TargetAddr& target, std::uint16_t port) {
  return game_service_place(place_of(target, port));
}

// Each test is enough alone, and a voice relay port passes whatever the target and payload are.
// include_game_ports adds only the final test, so without it a Steam or Epic game service on
// another port is not taken as voice.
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
  // The port alone is not enough: it needs a platform name or a STUN or DTLS payload beside it. On
  // 443 the name does not help, so ordinary traffic to epicgames.com:443 is not realtime.
  if ((is_relay_port(port) || port >= 50000) && (platform || stun_or_dtls)) return true;
  return port == 443 && stun_or_dtls;
}

// The Steam half of game_service_place, without the Epic names. The port is tested before the
// target is looked at.
bool is_steam_game_server(const net::TargetAddr& target, std::uint16_t port) {
  if (!is_steam_port(port)) return false;
  switch (target.kind) {
    case net::TargetAddr::Kind::Ipv4:
      return valve_relay_cidr(*net::ipv4_of(target)).has_value();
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
      return !is_private_or_local_address(*net::ipv4_of(target));
    case net::TargetAddr::Kind::Domain:
      // A name is accepted on the port alone; the endings public_place refuses are not tested
      // here.
      return true;
    case net::TargetAddr::Kind::Ipv6:
      return false;
  }
  return false;
}

// A discovery port is refused even at a public address, and IPv6 is refused altogether.
bool is_direct_udp_eligible(const asio::ip::udp::endpoint& destination) {
  return is_v4(destination) && !is_private_or_local_address(destination.address().to_v4()) &&
         !is_local_discovery_port(destination.port());
}

// Uses the same ports as cloud_game_host, but with an address there is no name to check, so the
// port and a public address decide.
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
    // The shift is valid for prefixes 1 to 32 only. Unlike Block::contains, this has no case for
    // 0.
    return (a.to_uint() & (~std::uint32_t{0} << (32 - prefix))) == net;
  };
  const bool private_range =
      in_block(0x0A000000, 8) || in_block(0x64400000, 10) || in_block(0xAC100000, 12) || in_block(0xC0A80000, 16);
  if (private_range && a.to_uint() != tun::kAdapterBroadcast && !is_local_discovery_port(peer.port())) {
    return true;
  }
  // A private peer on a discovery port, or the adapter's broadcast address, falls through to here
  // and is refused, because both tests reject private addresses.
  return is_direct_udp_eligible(peer) || is_direct_udp_eligible_game(peer);
}

bool fallback_peer_eligible(const asio::ip::udp::endpoint& peer) { return is_direct_udp_eligible(peer); }


// --- processes ------------------------------------------------------------------------------

bool is_discord_process(const OwnerName& name) { return discord_owner(lowered_owner(name)); }

bool is_turboplay_process(const RuntimeConfig& config, const OwnerName& name) {
  // Returns before the name is copied and lowered when the answer is already no.
  if (!name || config.turboplay_process_names.empty()) return false;
  return configured_game_owner(config, lowered_owner(name));
}

bool keeps_degraded_upstream(const RuntimeConfig& config, const OwnerName& name) {
  return is_turboplay_process(config, name);
}

bool has_marathon_process(const std::set<std::string>& process_names) {
  return std::any_of(kMarathonImages.begin(), kMarathonImages.end(),
                     [&](std::string_view image) { return process_names.count(std::string(image)) != 0; });
}

bool is_marathon_server_target(const RuntimeConfig& config, const net::TargetAddr& target, std::uint16_t port) {
  return marathon_server_place(config, place_of(target, port));
}

bool is_marathon_realtime_target(const RuntimeConfig& config, const OwnerName& name,
                                 const net::TargetAddr& target, std::uint16_t port) {
  return marathon_realtime(config, lowered_owner(name), place_of(target, port));
}

// Each field equals the answer of its standalone function: is_discord_process,
// is_turboplay_process, decide_game_profile and is_marathon_realtime_target. Both routes share the
// same helpers, so a rule should be changed in the helper and not here.
FlowClassification classify_flow(const RuntimeConfig& config, const OwnerName& owner, const net::TargetAddr& target,
                                 std::uint16_t port) {
  const LoweredName lowered = lowered_owner(owner);
  const Place place = place_of(target, port);
  FlowClassification c;
  c.discord_app = discord_owner(lowered);
  c.configured_game = configured_game_owner(config, lowered);
  c.profile = profile_of(config.turboplay_process_names, lowered, place);
  c.marathon_realtime = marathon_realtime(config, lowered, place);
  return c;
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
  // A value outside the enumerators reads as a drop.
  return "DROP";
}

std::optional<GameProfile> decide_game_profile(const std::set<std::string>& process_names, const OwnerName& name,
                                               const net::TargetAddr& target, std::uint16_t port) {
  return profile_of(process_names, lowered_owner(name), place_of(target, port));
}

namespace {
bool has_game_profile_for_address(const RuntimeConfig& config, const asio::ip::address_v4& address,
                                  std::uint16_t port) {
  // No owner is passed, so the process fallback cannot apply; only a Marathon server block or a
  // Valve relay block gives a profile here.
  return decide_game_profile(config.turboplay_process_names, std::nullopt, net::TargetAddr::ipv4(address.to_bytes()),
                             port)
      .has_value();
}
}  // namespace

const TrafficClassifiers& game_traffic_classifiers() {
  // The entries are matched to the fields by position. Some share a signature, such as
  // is_stun_message and is_dtls_record, so swapping them would still compile and silently exchange
  // the tests. The table is built on the first call and lives until the program ends.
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

// The flow engine's generic tests (traffic_classifiers.hpp), kept with the
// game tests that build on them: one vocabulary of traffic tests, of which
// traffic_classifiers.cpp assembles the plain set.
bool is_stun_message(PayloadView p) {
  if (p.size() < 20) return false;
  // The top two bits of a STUN message are zero, so its first byte is at most 0x3F.
  if (p[0] > 0x3F) return false;
  const std::size_t length = base::load_u16_be(p.data() + 2);
  // The length leaves out the 20-byte header and is a multiple of 4. With a length of 8 the
  // payload needs at least 28 bytes; bytes beyond the message are allowed.
  if (length % 4 != 0 || 20 + length > p.size()) return false;
  // The magic cookie is required, which keeps other payloads that start with small bytes from
  // passing.
  return p[4] == 0x21 && p[5] == 0x12 && p[6] == 0xA4 && p[7] == 0x42;
}

bool is_dtls_record(PayloadView p) {
  if (p.size() < 3) return false;
  // Types 20 to 23 run from change cipher spec to application data; FE FD is DTLS 1.2 and FE FF is
  // DTLS 1.0. The record's length field is not checked.
  return p[0] >= 20 && p[0] <= 23 && p[1] == 0xFE && (p[2] == 0xFD || p[2] == 0xFF);
}

bool is_private_or_local_target(const TrafficClassifiers& c, const net::TargetAddr& target) {
  const auto a = net::ipv4_of(target);
  // Asks the address test of the set passed in, so the answer follows that set and not necessarily
  // the function below.
  return a && c.is_private_or_local_address(*a);
}

bool is_fake_ip_address(const asio::ip::address_v4& address) {
  const auto b = address.to_bytes();
  return b[0] == 198 && (b[1] == 18 || b[1] == 19);
}

bool is_private_or_local_address(const asio::ip::address_v4& address) {
  const auto b = address.to_bytes();
  if (address.to_uint() == 0 || address.to_uint() == 0xFFFFFFFFu) return true;
  if (b[0] == 10 || b[0] == 127) return true;
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return true;
  // Second bytes 16 to 31 match: 31 & 0xF0 is 16, while 32 & 0xF0 is 32.
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return true;
  if (b[0] == 192 && b[1] == 168) return true;
  if (b[0] == 169 && b[1] == 254) return true;
  return (b[0] & 0xF0) == 224;
}

}  // namespace velt::client
