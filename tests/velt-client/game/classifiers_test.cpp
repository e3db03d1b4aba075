/*
 * Pins the limits of the predicates that sort UDP traffic by payload bytes, port, address, host
 * name and owning process, and of the game profile decision that draws on such facts. The tests go
 * from single properties to combinations: signatures and number ranges come first, then
 * classifiers that weigh payload and destination together, then process names, the profile and the
 * flow classification that answers several questions at once. Many tests are tables whose rows sit
 * on both sides of a limit, so moving a range by one breaks a named row. The tests share no
 * mutable state and may run in any order.
 */
#include "velt/client/game/classifiers.hpp"

#include <random>

#include <gtest/gtest.h>

#include "game_test_support.hpp"

namespace velt::client::game {
namespace {

using namespace test;

// --- payload signatures -------------------------------------------------------

struct PayloadRow {
  // Put into the failure trace, since the loop's assertions alone would not tell which row failed.
  const char* what;
  base::Bytes payload;
  // Expected answers of the four signature tests. No row sets more than one of them, so the table
  // also shows that these payloads are not claimed by two signatures.
  bool stun;
  bool dtls;
  bool voice;
  bool discovery;
};

// Only bytes and length matter here; no port or address is involved. The classifiers further down
// decide how far a signature counts for a given destination.
TEST(GameClassifiersPayload, SignatureTable) {
  // STUN needs its 20-byte header, the top two bits clear (0x3F passes, 0x40 does not), the magic
  // cookie in bytes 4 to 7, and a length that is a multiple of 4 and fits: 20 + 4 needs 24 bytes.
  // DTLS takes content types 20 to 23 with version FE FD or FE FF. RakNet's 16-byte magic follows
  // the id for 0x05 and 0x08, so 1 + 16 = 17 bytes are needed, but starts at offset 9 for 0x01 and
  // 0x02, so 9 + 16 = 25.
  const std::vector<PayloadRow> rows = {
      {"binding request, length 0", stun(20, 0), true, false, false, false},
      {"length 4 with its 4 bytes", stun(24, 4), true, false, false, false},
      {"length 4 beyond the datagram", stun(20, 4), false, false, false, false},
      {"length not a multiple of 4", stun(24, 2), false, false, false, false},
      {"top bits set", stun(20, 0, 0x40), false, false, false, false},
      {"first byte 0x3F", stun(20, 0, 0x3F), true, false, false, false},
      {"19 bytes", stun(19, 0), false, false, false, false},
      {"cookie wrong", [] { auto b = stun(20, 0); b[7] = 0x43; return b; }(), false, false, false, false},
      {"DTLS 1.2 handshake", dtls(0x16, 0xFD), false, true, false, false},
      {"DTLS 1.0 alert", dtls(0x15, 0xFF), false, true, false, false},
      {"DTLS ChangeCipherSpec record", dtls(20, 0xFD, 3), false, true, false, false},
      {"DTLS application data", dtls(23, 0xFD), false, true, false, false},
      {"content type 24", dtls(24, 0xFD), false, false, false, false},
      {"content type 19", dtls(19, 0xFD), false, false, false, false},
      {"version FE FE", dtls(0x16, 0xFE), false, false, false, false},
      {"two bytes of DTLS", base::Bytes{0x16, 0xFE}, false, false, false, false},
      {"voice request", voice_discovery(74, 0x01), false, false, true, false},
      {"voice response", voice_discovery(74, 0x02), false, false, true, false},
      {"voice kind 3", voice_discovery(74, 0x03), false, false, false, false},
      {"voice 73 bytes", voice_discovery(73), false, false, false, false},
      {"voice 75 bytes", voice_discovery(75), false, false, false, false},
      {"RakNet 0x05", raknet(0x05), false, false, false, true},
      {"RakNet 0x08 of 17 bytes", raknet(0x08, 17), false, false, false, true},
      {"RakNet 0x05 of 16 bytes", raknet(0x05, 16), false, false, false, false},
      {"RakNet 0x09", raknet(0x09), false, false, false, false},
      {"RakNet 0x01 at offset 9", raknet(0x01, 25), false, false, false, true},
      {"RakNet 0x02 of 24 bytes", raknet(0x02, 24), false, false, false, false},
      {"RakNet magic off by one", [] { auto b = raknet(0x05); b[16] ^= 1; return b; }(), false, false, false, false},
      {"Source query T", source_query('T'), false, false, false, true},
      {"Source query A", source_query('A'), false, false, false, true},
      {"Source query W", source_query('W'), false, false, false, true},
      {"Source query X", source_query('X'), false, false, false, false},
      {"four FF bytes", base::Bytes{0xFF, 0xFF, 0xFF, 0xFF}, false, false, false, false},
      {"empty", base::Bytes{}, false, false, false, false},
      {"plain 100 bytes", filled(100), false, false, false, false},
  };
  // All four tests run on every payload, so a row also checks that the other three signatures
  // reject it.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(is_stun_message(r.payload), r.stun);
    EXPECT_EQ(is_dtls_record(r.payload), r.dtls);
    EXPECT_EQ(is_voice_ip_discovery(r.payload), r.voice);
    EXPECT_EQ(is_game_discovery_payload(r.payload), r.discovery);
  }
}

// Every classifier over every payload length from 0 to 300 with random
// contents, and with the contents that reach deepest into the signatures.
TEST(GameClassifiersPayload, NeverCrashOnAnyLength) {
  // A fixed seed gives the same byte sequence on each run, so a failure can be repeated.
  std::mt19937 rng(21);
  // Covers both kinds of IPv4 block, names from the Steam, Epic and Discord lists, and IPv6, so
  // the payload is combined with targets that take different branches.
  const std::vector<net::TargetAddr> targets = {v4("155.133.1.1"), v4("35.217.1.1"), name("steampowered.com"),
                                                 name("epicgames.com"), name("discord.gg"), v6()};
  const std::vector<std::uint16_t> ports = {443, 3478, 27015, 50002, 60000};
  std::size_t accepted = 0;
  // 301 lengths with four variants each give 1204 payloads. Variant 0 stays purely random; the
  // others plant a prefix that gets past the first checks.
  for (std::size_t len = 0; len <= 300; ++len) {
    for (int variant = 0; variant < 4; ++variant) {
      // Exactly len bytes, so a classifier that reads a field before checking the length goes out
      // of bounds.
      base::Bytes p(len);
      for (auto& b : p) b = static_cast<std::uint8_t>(rng());
      if (variant == 1 && len > 0) p[0] = 0x05;  // RakNet offline
      // The cookie ends at byte 7, hence the minimum of 8. Lengths 8 to 19 then carry a matching
      // cookie in a header that is cut short, and the random length field often promises more than
      // is there.
      if (variant == 2 && len >= 8) p = stun(len, static_cast<std::uint16_t>(rng()));
      // The Source query prefix. At length 4 the letter that should follow is missing, which is
      // the read most easily made too early.
      if (variant == 3 && len >= 4) p[0] = p[1] = p[2] = p[3] = 0xFF;
      // The bools add up as 0 or 1. The individual answers are not compared, because this test is
      // about the calls returning for any input.
      accepted += is_stun_message(p) + is_dtls_record(p) + is_voice_ip_discovery(p) + is_game_discovery_payload(p);
      for (auto port : ports) {
        accepted += is_p2p_relay_port(ep("5.6.7.8", port), p) + looks_like_game_packet(ep("5.6.7.8", port), p);
        for (const auto& t : targets) {
          accepted += is_generic_udp443(true, t, port, p) + is_realtime_voice_target(t, port, p, true) +
                      is_epic_realtime_target(t, port, p);
        }
      }
    }
  }
  // Shows that the sweep also reached accepting branches and did not fall out at the first check
  // every time.
  EXPECT_GT(accepted, 0u);
}

// --- ports and addresses --------------------------------------------------------

TEST(GameClassifiersPorts, SetEdges) {
  // One port can belong to several sets, so the four answers are independent columns rather than
  // one category.
  struct Row {
    std::uint16_t port;
    bool relay, voice, game, discovery;
  };
  // Ranges include both ends and are tested in pairs: 3477/3478, 3481/3482, 7784/7785,
  // 19344/19345, 27200/27201. The sets overlap: 27036 is relay, game and discovery at once, while
  // 15000 is relay and game but 15001 is game only. A caller that needs one answer has to choose
  // an order of tests.
  const std::vector<Row> rows = {
      {2053, false, true, false, false},  {2083, false, true, false, false},   {3074, false, false, true, false},
      {3477, false, false, false, false}, {3478, true, true, false, false},    {3481, true, true, false, false},
      {3482, false, false, false, false}, {4950, false, false, true, false},   {4955, false, false, true, false},
      {5349, true, true, false, false},   {6672, false, false, true, false},   {6673, false, false, true, false},
      {7776, false, false, false, false}, {7777, false, false, true, false},   {7784, false, false, true, false},
      {7785, false, false, false, false}, {7790, true, false, true, false},    {8443, true, true, false, false},
      {15000, true, false, true, false},  {15001, false, false, true, false},  {15050, false, false, true, false},
      {15051, false, false, false, false}, {19293, false, false, false, false}, {19294, true, true, false, false},
      {19344, true, true, false, false},  {19345, false, false, false, false}, {26999, false, false, false, false},
      {27000, true, false, true, false},  {27036, true, false, true, true},    {27200, true, false, true, false},
      {27201, false, false, false, false}, {137, false, false, false, true},   {139, false, false, false, true},
      {140, false, false, false, false},  {1900, false, false, false, true},   {3702, false, false, false, true},
      {5353, false, false, false, true},  {5355, false, false, false, true},   {5354, false, false, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.port);
    EXPECT_EQ(is_relay_port(r.port), r.relay);
    EXPECT_EQ(is_voice_relay_port(r.port), r.voice);
    EXPECT_EQ(is_game_port(r.port), r.game);
    EXPECT_EQ(is_local_discovery_port(r.port), r.discovery);
  }
}

TEST(GameClassifiersAddresses, PrivateOrLocal) {
  const std::vector<std::pair<const char*, bool>> rows = {
      {"0.0.0.0", true},         {"0.0.0.1", false},        {"10.0.0.0", true},         {"10.255.255.255", true},
      {"11.0.0.0", false},       {"127.0.0.1", true},       {"100.63.255.255", false},  {"100.64.0.0", true},
      {"100.127.255.255", true}, {"100.128.0.0", false},    {"172.15.255.255", false},  {"172.16.0.0", true},
      {"172.31.255.255", true},  {"172.32.0.0", false},     {"192.168.1.1", true},      {"192.169.0.0", false},
      {"169.254.3.4", true},     {"169.253.0.0", false},    {"224.0.0.1", true},        {"239.255.255.250", true},
      {"240.0.0.1", false},      {"255.255.255.254", false}, {"255.255.255.255", true}, {"198.18.0.1", false},
      {"198.19.255.254", false}, {"8.8.8.8", false},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_private_or_local_address(addr(text)), expected);
    EXPECT_EQ(is_private_or_local_ipv4(v4(text)), expected);
    // For IPv4 targets, public is the exact opposite of private or local.
    EXPECT_EQ(is_public_target(v4(text)), !expected);
  }
  // A name is not resolved, so even localhost is not a private IPv4 address.
  EXPECT_FALSE(is_private_or_local_ipv4(name("localhost")));
  // IPv6 is neither: this test says no, and is_public_target() refuses it too. A negated private
  // check therefore cannot stand in for the public one.
  EXPECT_FALSE(is_private_or_local_ipv4(v6()));
}

TEST(GameClassifiersAddresses, ValveBlocksFirstAndLastAddress) {
  const std::vector<std::tuple<const char*, const char*, const char*>> blocks = {
      {"155.133.0.0", "155.133.255.255", "155.133.0.0/16"},
      {"162.254.192.0", "162.254.199.255", "162.254.192.0/21"},
      {"185.25.180.0", "185.25.183.255", "185.25.180.0/22"},
      {"103.10.124.0", "103.10.125.255", "103.10.124.0/23"},
      {"146.66.152.0", "146.66.159.255", "146.66.152.0/21"},
      {"45.121.184.0", "45.121.187.255", "45.121.184.0/22"},
      {"205.196.6.0", "205.196.6.255", "205.196.6.0/24"},
  };
  for (const auto& [first, last, text] : blocks) {
    SCOPED_TRACE(text);
    EXPECT_EQ(valve_relay_cidr(addr(first)), std::optional<std::string_view>(text));
    EXPECT_EQ(valve_relay_cidr(addr(last)), std::optional<std::string_view>(text));
  }
  for (const char* outside : {"155.132.255.255", "155.134.0.0", "162.254.200.0", "162.254.191.255", "185.25.184.0",
                              "103.10.126.0", "146.66.160.0", "45.121.188.0", "205.196.7.0", "205.196.5.255"}) {
    SCOPED_TRACE(outside);
    EXPECT_EQ(valve_relay_cidr(addr(outside)), std::nullopt);
  }
}

TEST(GameClassifiersAddresses, MarathonServerBlocksNeedTheirPorts) {
  EXPECT_TRUE(is_marathon_server_address(addr("35.217.0.1"), 50001));
  EXPECT_TRUE(is_marathon_server_address(addr("104.29.255.255"), 50004));
  EXPECT_FALSE(is_marathon_server_address(addr("35.217.0.1"), 50000));
  EXPECT_FALSE(is_marathon_server_address(addr("35.217.0.1"), 50005));
  EXPECT_FALSE(is_marathon_server_address(addr("35.218.0.1"), 50002));
  EXPECT_FALSE(is_marathon_server_address(addr("104.28.255.255"), 50002));
}

// --- names ------------------------------------------------------------------------

TEST(GameClassifiersNames, SuffixMatching) {
  struct Row {
    const char* name;
    const char* suffix;
    bool match;
  };
  // The suffix must be the whole name or start right after a dot, which is why xsuffix.com fails.
  // Case is ignored and any number of trailing dots is dropped, so "..." becomes an empty name and
  // matches nothing. "uffix.com" is one character shorter than the suffix and checks that the
  // length is compared before counting back from the end.
  const std::vector<Row> rows = {
      {"suffix.com", "suffix.com", true},     {"a.suffix.com", "suffix.com", true},
      {"A.SUFFIX.COM", "suffix.com", true},   {"a.suffix.com.", "suffix.com", true},
      {"a.suffix.com...", "suffix.com", true}, {"xsuffix.com", "suffix.com", false},
      {"suffix.com.evil", "suffix.com", false}, {"...", "suffix.com", false},
      {"", "suffix.com", false},              {"uffix.com", "suffix.com", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(game_domain_matches_suffix(r.name, r.suffix), r.match);
  }
}

TEST(GameClassifiersNames, BuiltInLists) {
  EXPECT_TRUE(is_steam_domain("cm1.steamserver.net"));
  EXPECT_TRUE(is_steam_domain("store.steampowered.com."));
  EXPECT_TRUE(is_steam_domain("VALVESOFTWARE.COM"));
  // Shares its ending with a listed domain but has no dot in front of it, so it must not match.
  EXPECT_FALSE(is_steam_domain("notsteampowered.com"));
  EXPECT_TRUE(is_discord_domain("eu-west123.discord.media"));
  EXPECT_TRUE(is_discord_domain("gateway.discord.gg"));
  EXPECT_FALSE(is_discord_domain("discord.example"));
  EXPECT_TRUE(is_epic_domain("api.epicgames.dev"));
  EXPECT_FALSE(is_epic_domain("epicgames.org"));

  // The two host families have their own ports: a first label of exactly qos-beacon goes with
  // 3075, and a gsrelay- prefix with 30000 to 31999. Swapping the ports fails, as does the right
  // label and port outside googleusercontent.com.
  EXPECT_TRUE(is_cloud_game_host("qos-beacon.europe-north1.googleusercontent.com", 3075));
  EXPECT_TRUE(is_cloud_game_host("QOS-BEACON.a.googleusercontent.com.", 3075));
  EXPECT_FALSE(is_cloud_game_host("qos-beacon.a.googleusercontent.com", 3076));
  EXPECT_FALSE(is_cloud_game_host("qos-beacon2.a.googleusercontent.com", 3075));
  EXPECT_TRUE(is_cloud_game_host("gsrelay-7.googleusercontent.com", 30000));
  EXPECT_TRUE(is_cloud_game_host("gsrelay-7.googleusercontent.com", 31999));
  EXPECT_FALSE(is_cloud_game_host("gsrelay-7.googleusercontent.com", 32000));
  EXPECT_FALSE(is_cloud_game_host("gsrelay-7.googleusercontent.com", 3075));
  EXPECT_FALSE(is_cloud_game_host("gsrelay-7.example.com", 30000));
  EXPECT_FALSE(is_cloud_game_host("qos-beacon.example.com", 3075));
}

TEST(GameClassifiersNames, PublicNames) {
  // Local endings count only after a dot, so router.home is local while the bare name home is
  // public, and x.homes is no match. Case and the trailing dot are ignored for printer.LOCAL. as
  // well. A name with nothing left after dropping dots is not public.
  const std::vector<std::pair<const char*, bool>> rows = {
      {"example.com", true}, {"printer.LOCAL.", false}, {"nas.lan", false}, {"router.home", false},
      {"home", true},        {"lan", true},             {"...", false},     {"", false},
      {"x.homes", true},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_public_target(name(text)), expected);
  }
  EXPECT_FALSE(is_public_target(v6()));
}

// --- classifiers ------------------------------------------------------------------

TEST(GameClassifiers, RelayAndGamePackets) {
  struct Row {
    const char* what;
    asio::ip::udp::endpoint dst;
    base::Bytes payload;
    // No row has both relay and game set. Relay comes first: 100 bytes to port 19344 would fit the
    // game size, yet only the relay answer is true.
    bool relay;
    bool game;
  };
  const std::vector<Row> rows = {
      {"relay port", ep("5.6.7.8", 19344), filled(100), true, false},
      {"past the relay ports", ep("5.6.7.8", 19345), filled(100), false, true},
      {"STUN to any port", ep("5.6.7.8", 9000), stun(), true, false},
      {"voice discovery", ep("5.6.7.8", 9000), voice_discovery(), true, false},
      {"DTLS to 443", ep("5.6.7.8", 443), dtls(), true, false},
      {"DTLS to 444", ep("5.6.7.8", 444), dtls(), false, false},
      {"QUIC to 443", ep("5.6.7.8", 443), quic(), false, false},
      {"100 bytes to 9000", ep("5.6.7.8", 9000), filled(100), false, true},
      {"48 bytes", ep("5.6.7.8", 9000), filled(48), false, true},
      {"256 bytes", ep("5.6.7.8", 9000), filled(256), false, true},
      {"47 bytes", ep("5.6.7.8", 9000), filled(47), false, false},
      {"257 bytes", ep("5.6.7.8", 9000), filled(257), false, false},
      {"300 bytes to a game port", ep("5.6.7.8", 7777), filled(300), false, true},
      {"300 bytes to 9000", ep("5.6.7.8", 9000), filled(300), false, false},
      {"private peer", ep("192.168.1.9", 9000), filled(100), false, false},
      {"fake address", ep("198.18.0.5", 9000), filled(100), false, false},
      {"IPv6 relay port", ep("2001:db8::1", 3478), stun(), false, false},
      {"IPv6 game", ep("2001:db8::1", 9000), filled(100), false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(is_p2p_relay_port(r.dst, r.payload), r.relay);
    EXPECT_EQ(looks_like_game_packet(r.dst, r.payload), r.game);
  }
}

TEST(GameClassifiers, GenericUdp443) {
  // Two arbitrary bytes are enough: the test does not look for QUIC but takes what is left on port
  // 443 after DTLS, STUN and certain names are ruled out.
  EXPECT_TRUE(is_generic_udp443(true, v4("1.1.1.1"), 443, base::Bytes{0x01, 0x02}));
  EXPECT_TRUE(is_generic_udp443(true, v4("1.1.1.1"), 443, quic()));
  EXPECT_FALSE(is_generic_udp443(true, v4("1.1.1.1"), 443, dtls()));
  EXPECT_FALSE(is_generic_udp443(true, v4("1.1.1.1"), 443, stun()));
  EXPECT_FALSE(is_generic_udp443(true, name("media.discord.gg"), 443, quic()));
  // The Discord name alone excludes the flow, even with no payload to inspect.
  EXPECT_FALSE(is_generic_udp443(true, name("media.discord.gg"), 443, base::Bytes{}));
  EXPECT_TRUE(is_generic_udp443(true, name("example.com"), 443, quic()));
  // The first argument switches the whole test off, whatever the rest says.
  EXPECT_FALSE(is_generic_udp443(false, v4("1.1.1.1"), 443, quic()));
  EXPECT_FALSE(is_generic_udp443(true, v4("1.1.1.1"), 444, quic()));
}

TEST(GameClassifiers, ServicePortsAndGameServers) {
  struct Row {
    net::TargetAddr target;
    std::uint16_t port;
    // Three separate answers: service looks at whose target it is, steam_server narrows that to
    // Steam, and game_public needs just a public target on a game port.
    bool service, steam_server, game_public;
  };
  const std::vector<Row> rows = {
      {v4("155.133.1.1"), 27000, true, true, true},     {v4("155.133.1.1"), 27201, false, false, false},
      {v4("1.2.3.4"), 27000, false, false, true},       {v4("205.196.6.9"), 27200, true, true, true},
      {name("cm.steamserver.net"), 27015, true, true, true},
      {name("cm.steamserver.net"), 7777, false, false, true},
      {name("x.epicgames.dev"), 7777, true, false, true},
      {name("x.epicgames.dev"), 27015, true, false, true},
      {name("x.epicgames.dev"), 9000, false, false, false},
      {name("example.com"), 27015, false, false, true},
      {v4("192.168.1.20"), 3074, false, false, false},  {v4("1.2.3.4"), 3074, false, false, true},
      {v6(), 27015, false, false, false},
  };
  for (const auto& r : rows) {
    // Target and port together name the row, since several rows share a target.
    SCOPED_TRACE(r.target.debug() + ":" + std::to_string(r.port));
    EXPECT_EQ(classify_game_service_port(r.target, r.port), r.service);
    EXPECT_EQ(is_steam_game_server(r.target, r.port), r.steam_server);
    EXPECT_EQ(is_game_port_public_target(r.target, r.port), r.game_public);
  }
}

TEST(GameClassifiers, RealtimeVoice) {
  const auto plain = filled(100);
  // Any one sign is enough: a voice port, a Discord name on any port, or a STUN or voice discovery
  // payload on any port. DTLS counts on 443 but not on 444.
  EXPECT_TRUE(is_realtime_voice_target(v4("1.2.3.4"), 3478, plain, false));
  EXPECT_TRUE(is_realtime_voice_target(v4("1.2.3.4"), 2053, plain, false));
  EXPECT_TRUE(is_realtime_voice_target(name("x.discord.media"), 9999, plain, false));
  EXPECT_TRUE(is_realtime_voice_target(v4("1.2.3.4"), 9999, stun(), false));
  EXPECT_TRUE(is_realtime_voice_target(v4("1.2.3.4"), 443, dtls(), false));
  EXPECT_FALSE(is_realtime_voice_target(v4("1.2.3.4"), 444, dtls(), false));
  EXPECT_TRUE(is_realtime_voice_target(v4("1.2.3.4"), 9999, voice_discovery(), false));
  EXPECT_TRUE(is_realtime_voice_target(v4("155.133.1.1"), 27015, plain, true));
  EXPECT_FALSE(is_realtime_voice_target(v4("155.133.1.1"), 27015, plain, false));
  EXPECT_FALSE(is_realtime_voice_target(v4("1.2.3.4"), 9999, plain, true));
}

TEST(GameClassifiers, EpicRealtime) {
  const auto plain = filled(100);
  // Needs two things together, a fitting port and a sign from the payload or the name. Here the
  // payload is STUN but port 9000 does not fit; on the next line the port fits but the payload
  // says nothing.
  EXPECT_FALSE(is_epic_realtime_target(v4("1.2.3.4"), 9000, stun()));
  EXPECT_FALSE(is_epic_realtime_target(v4("1.2.3.4"), 60000, plain));
  EXPECT_TRUE(is_epic_realtime_target(v4("1.2.3.4"), 60000, stun()));
  EXPECT_TRUE(is_epic_realtime_target(v4("1.2.3.4"), 50000, dtls()));
  EXPECT_TRUE(is_epic_realtime_target(v4("1.2.3.4"), 3478, dtls()));
  // A known name replaces the payload sign, and a Steam name serves as well as an Epic one. It
  // does not replace the port, as 9000 shows below.
  EXPECT_TRUE(is_epic_realtime_target(name("x.epicgames.dev"), 3478, plain));
  EXPECT_TRUE(is_epic_realtime_target(name("steampowered.com"), 50000, plain));
  EXPECT_FALSE(is_epic_realtime_target(name("x.epicgames.dev"), 9000, plain));
  // On 443 the payload decides for a bare address, so that QUIC to the same address and port is
  // left alone.
  EXPECT_TRUE(is_epic_realtime_target(v4("1.2.3.4"), 443, stun()));
  EXPECT_TRUE(is_epic_realtime_target(v4("1.2.3.4"), 443, dtls()));
  EXPECT_FALSE(is_epic_realtime_target(v4("1.2.3.4"), 443, quic()));
}

TEST(GameClassifiers, DirectEligibility) {
  EXPECT_TRUE(is_direct_udp_eligible(ep("1.2.3.4", 9000)));
  // Discovery ports are refused even for a public address. 27036 is also a relay and game port,
  // and the discovery rule wins.
  EXPECT_FALSE(is_direct_udp_eligible(ep("1.2.3.4", 1900)));
  EXPECT_FALSE(is_direct_udp_eligible(ep("1.2.3.4", 27036)));
  EXPECT_FALSE(is_direct_udp_eligible(ep("10.1.2.3", 9000)));
  EXPECT_FALSE(is_direct_udp_eligible(ep("2001:db8::1", 9000)));
  // The game variant accepts the same ports as the cloud host names, 3075 and 30000 to 31999, but
  // judges by address and port without a name.
  EXPECT_TRUE(is_direct_udp_eligible_game(ep("1.2.3.4", 3075)));
  EXPECT_TRUE(is_direct_udp_eligible_game(ep("1.2.3.4", 30000)));
  EXPECT_TRUE(is_direct_udp_eligible_game(ep("1.2.3.4", 31999)));
  EXPECT_FALSE(is_direct_udp_eligible_game(ep("1.2.3.4", 32000)));
  EXPECT_FALSE(is_direct_udp_eligible_game(ep("192.168.0.1", 3075)));
}

// --- processes -------------------------------------------------------------------------

RuntimeConfig config_with(std::set<std::string> names, bool realtime = false) {
  // Sets just the two fields these process tests depend on; the others keep their defaults. The
  // realtime flag stays off unless asked for.
  RuntimeConfig c;
  c.turboplay_process_names = std::move(names);
  c.native_udp_game_realtime_enabled = realtime;
  return c;
}

TEST(GameClassifiersProcess, Discord) {
  // The whole image name must match, apart from case: no missing .exe, no prefix and no further
  // extension. An unknown owner, std::nullopt, and an empty name both mean no.
  const std::vector<std::pair<OwnerName, bool>> rows = {
      {"discord.exe", true},     {"DiscordPTB.EXE", true}, {"discordcanary.exe", true}, {"discord", false},
      {"mydiscord.exe", false},  {"discord.exe.bak", false}, {"", false},               {std::nullopt, false},
  };
  for (const auto& [n, expected] : rows) {
    SCOPED_TRACE(n.value_or("<none>"));
    EXPECT_EQ(is_discord_process(n), expected);
  }
}

TEST(GameClassifiersProcess, TurboplayAndMarathon) {
  const auto c = config_with({"game.exe"});
  EXPECT_TRUE(is_turboplay_process(c, "GAME.EXE"));
  // Case is folded but blanks are not trimmed, so a leading space makes it a different process.
  EXPECT_FALSE(is_turboplay_process(c, " game.exe"));
  EXPECT_FALSE(is_turboplay_process(c, std::nullopt));
  EXPECT_FALSE(is_turboplay_process(config_with({}), "game.exe"));

  EXPECT_TRUE(has_marathon_process({"marathon.exe"}));
  // One matching entry in the set is enough, wherever it stands among other games.
  EXPECT_TRUE(has_marathon_process({"x.exe", "marathoneac.exe"}));
  EXPECT_TRUE(has_marathon_process({"marathon-win64-shipping.exe"}));
  EXPECT_FALSE(has_marathon_process({"marathon"}));
  EXPECT_FALSE(has_marathon_process({}));

  // Three configs that separate the conditions: on has the Marathon name and the realtime flag,
  // off lacks the flag, and other has the flag but a different game. Server targets need both.
  const auto on = config_with({"marathon.exe"}, true);
  const auto off = config_with({"marathon.exe"}, false);
  const auto other = config_with({"game.exe"}, true);
  EXPECT_TRUE(is_marathon_server_target(on, v4("35.217.1.1"), 50002));
  EXPECT_TRUE(is_marathon_server_target(on, name("gsrelay-1.googleusercontent.com"), 30500));
  EXPECT_FALSE(is_marathon_server_target(on, v4("35.217.1.1"), 50005));
  EXPECT_FALSE(is_marathon_server_target(off, v4("35.217.1.1"), 50002));
  EXPECT_FALSE(is_marathon_server_target(other, v4("35.217.1.1"), 50002));
  EXPECT_FALSE(is_marathon_server_target(on, v6(), 50002));

  // Any of several reasons suffices. Here it is the configured process alone, with a destination
  // that means nothing by itself.
  EXPECT_TRUE(is_marathon_realtime_target(other, "game.exe", v4("1.2.3.4"), 9000));
  EXPECT_TRUE(is_marathon_realtime_target(on, std::nullopt, v4("35.217.1.1"), 50002));
  // A Valve address on a Steam port passes with the flag off and no known owner, whereas the
  // Marathon block on the next line depends on the flag.
  EXPECT_TRUE(is_marathon_realtime_target(off, std::nullopt, v4("155.133.1.1"), 27015));
  EXPECT_FALSE(is_marathon_realtime_target(off, std::nullopt, v4("35.217.1.1"), 50002));
}

// --- game profile -----------------------------------------------------------------------

TEST(GameProfileTable, Rows) {
  const std::set<std::string> marathon = {"marathon.exe"};
  // Not an empty set: another game is configured, so these rows show that having some game is not
  // enough for the Marathon profile.
  const std::set<std::string> none = {"game.exe"};
  struct Row {
    const char* what;
    std::set<std::string> set;
    OwnerName app;
    net::TargetAddr target;
    std::uint16_t port;
    // std::nullopt stands for no profile at all, not for a profile without a reason.
    std::optional<std::string_view> reason;
  };
  const std::vector<Row> rows = {
      {"no Marathon configured", none, "marathon.exe", v4("35.217.1.1"), 50002, std::nullopt},
      {"no Marathon configured, Valve", none, std::nullopt, v4("155.133.1.1"), 27015, std::nullopt},
      {"Marathon block", marathon, std::nullopt, v4("35.217.1.1"), 50002, reason::kMarathonProfile},
      {"Marathon second block", marathon, "other.exe", v4("104.29.9.9"), 50004, reason::kMarathonProfile},
      {"Marathon block, wrong port, other app", marathon, "other.exe", v4("35.217.1.1"), 50005, std::nullopt},
      {"Marathon block, wrong port, Marathon app", marathon, "Marathon.exe", v4("35.217.1.1"), 50005,
       reason::kMarathonFallback},
      {"cloud QoS name", marathon, std::nullopt, name("qos-beacon.x.googleusercontent.com"), 3075, reason::kMarathonQos},
      {"cloud relay name", marathon, std::nullopt, name("gsrelay-2.googleusercontent.com"), 30001, reason::kMarathonQos},
      {"Valve block", marathon, std::nullopt, v4("155.133.1.1"), 27015, reason::kValveRelay},
      {"Steam name", marathon, std::nullopt, name("cm.steamserver.net"), 27000, reason::kValveRelay},
      {"Valve block, port past range", marathon, std::nullopt, v4("155.133.1.1"), 27201, std::nullopt},
      {"fallback, Marathon app, public", marathon, "MARATHON.EXE", v4("8.8.8.8"), 1024, reason::kMarathonFallback},
      {"fallback, eac image", {"marathoneac.exe"}, "marathoneac.exe", v4("8.8.8.8"), 9000, reason::kMarathonFallback},
      {"fallback needs a Marathon app", marathon, "other.exe", v4("8.8.8.8"), 9000, std::nullopt},
      {"fallback, app configured but not the Marathon image", {"marathon.exe", "game.exe"}, "game.exe",
       v4("8.8.8.8"), 9000, std::nullopt},
      {"fallback, port 1023", marathon, "marathon.exe", v4("8.8.8.8"), 1023, std::nullopt},
      {"fallback, port 1900", marathon, "marathon.exe", v4("8.8.8.8"), 1900, std::nullopt},
      {"fallback, port 5353", marathon, "marathon.exe", v4("8.8.8.8"), 5353, std::nullopt},
      {"fallback, private", marathon, "marathon.exe", v4("192.168.1.2"), 9000, std::nullopt},
      {"fallback, fake address", marathon, "marathon.exe", v4("198.18.0.5"), 9000, std::nullopt},
      {"fallback, public name", marathon, "marathon.exe", name("example.com"), 9000, reason::kMarathonFallback},
      {"fallback, .local name", marathon, "marathon.exe", name("box.local"), 9000, std::nullopt},
      {"IPv6", marathon, "marathon.exe", v6(), 9000, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto profile = decide_game_profile(r.set, r.app, r.target, r.port);
    // Fatal, so that *r.reason below is never read from an empty optional. It also ends the whole
    // test at the first such row.
    ASSERT_EQ(profile.has_value(), r.reason.has_value());
    if (profile) {
      EXPECT_EQ(profile->reason, *r.reason);
      // The decision is the same for every reason; the reason only records which rule applied.
      EXPECT_EQ(profile->decision, GamePolicyDecision::NativeUdp);
    }
  }
}

// The dispatcher's per-source ports: the relay and game ports, 50000 up, and
// 19300-19399, which differs from the relay ports' 19294-19344 on purpose.
TEST(GameClassifiersPorts, PerSourceGroupingIsWiderThanTheRelayRange) {
  // 19294 to 19299 are relay ports but are not grouped, and 19345 to 19399 are grouped but are not
  // relay ports. 15000 is grouped while 15001 is not, although is_game_port() accepts both. The
  // upper range starts at 50000 and includes 65535, the highest port there is.
  const std::vector<std::pair<std::uint16_t, bool>> rows = {
      {3477, false}, {3478, true},  {3481, true},  {3482, false}, {19293, false}, {19294, false}, {19299, false},
      {19300, true}, {19344, true}, {19345, true}, {19399, true},  {19400, false}, {49999, false}, {50000, true},
      {65535, true}, {3074, true},  {4950, true},  {4955, true},  {5349, true},   {7790, true},   {8443, true},
      {15000, true}, {15001, false}, {27000, true}, {27200, true}, {27201, false}, {7777, true},   {7784, true},
      {7785, false}, {6672, true},  {6673, true},  {443, false},  {53, false},
  };
  for (const auto& [port, grouped] : rows) {
    SCOPED_TRACE(port);
    EXPECT_EQ(is_per_source_port(port), grouped);
  }
  // Grouped without being relay traffic, and relay traffic the grouping
  // range leaves out.
  EXPECT_TRUE(is_per_source_port(19345) && !is_relay_port(19345));
  // Guards the lower end: replacing one range by the other would change how 19294 is handled.
  EXPECT_TRUE(is_relay_port(19294) && !is_per_source_port(19294));
}

TEST(GameClassifiersAddresses, LocalDiscoveryDestinations) {
  const std::vector<std::pair<asio::ip::udp::endpoint, bool>> rows = {
      {ep("224.0.0.251", 9000), true},   {ep("239.255.255.250", 1900), true}, {ep("239.1.2.3", 9000), true},
      {ep("10.7.0.255", 9000), true},    {ep("255.255.255.255", 9000), true}, {ep("10.7.0.254", 9000), false},
      {ep("10.8.0.255", 9000), false},   {ep("8.8.8.8", 5353), true},         {ep("8.8.8.8", 137), true},
      {ep("8.8.8.8", 27036), true},      {ep("8.8.8.8", 53), false},          {ep("192.168.1.255", 9000), false},
      {ep("223.255.255.255", 9000), false},
      {asio::ip::udp::endpoint(asio::ip::make_address("ff02::fb"), 9000), true},
      {asio::ip::udp::endpoint(asio::ip::make_address("2001:db8::1"), 5353), false},
  };
  for (const auto& [destination, local] : rows) {
    SCOPED_TRACE(destination.address().to_string() + ":" + std::to_string(destination.port()));
    EXPECT_EQ(is_local_discovery_destination(destination), local);
  }
}

// One reading of a flow's owner and target answers what the separate tests
// answer.
TEST(GameClassifiersProcess, FlowClassificationAgreesWithEachTest) {
  struct Row {
    RuntimeConfig config;
    OwnerName owner;
    net::TargetAddr target;
    std::uint16_t port;
  };
  const auto marathon = config_with({"marathon.exe"}, true);
  const auto game = config_with({"game.exe"}, false);
  // Names and owners come in mixed case and with a trailing dot, because a combined reading that
  // normalises its input once must end up with the same text as tests that each do it themselves.
  // The last row has an empty owner and a name that is nothing but dots.
  const std::vector<Row> rows = {
      {marathon, "Marathon.EXE", v4("35.217.1.1"), 50002},
      {marathon, "MARATHON.exe", v4("8.8.8.8"), 9000},
      {marathon, std::nullopt, name("QOS-Beacon.x.GoogleUserContent.com."), 3075},
      {marathon, "discord.exe", name("gsrelay-7.googleusercontent.com"), 30001},
      {marathon, "x.exe", name("cdn.SteamContent.com"), 27015},
      {marathon, "marathon.exe", name("box.local"), 9000},
      {marathon, "marathon.exe", v4("198.18.0.5"), 9000},
      {marathon, "marathon.exe", v6(), 9000},
      {game, "Game.exe", v4("1.2.3.4"), 9000},
      {game, "DiscordCanary.EXE", name("x.epicgames.dev"), 7777},
      {game, std::nullopt, v4("155.133.1.1"), 27015},
      {game, "", name("..."), 27015},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target.display() + ":" + std::to_string(r.port));
    // A new field here needs its own comparison below, or it can drift from the test it replaces.
    const FlowClassification c = classify_flow(r.config, r.owner, r.target, r.port);
    EXPECT_EQ(c.discord_app, is_discord_process(r.owner));
    EXPECT_EQ(c.configured_game, is_turboplay_process(r.config, r.owner));
    // Compares the whole optional, so two missing profiles agree and a profile on one side only
    // does not.
    EXPECT_EQ(c.profile, decide_game_profile(r.config.turboplay_process_names, r.owner, r.target, r.port));
    EXPECT_EQ(c.marathon_realtime, is_marathon_realtime_target(r.config, r.owner, r.target, r.port));
    // Staying on a degraded upstream depends on the owner alone; the target and port are not
    // asked.
    EXPECT_EQ(keeps_degraded_upstream(r.config, r.owner), is_turboplay_process(r.config, r.owner));
  }
  // The rows reach each answer both ways.
  EXPECT_TRUE(classify_flow(marathon, "Marathon.EXE", v4("35.217.1.1"), 50002).profile.has_value());
  EXPECT_TRUE(classify_flow(game, "DiscordCanary.EXE", name("x.epicgames.dev"), 7777).discord_app);
  // True through the target alone: the owner is not the configured game and the realtime flag is
  // off, but an Epic name on 7777 is a known game service.
  EXPECT_TRUE(classify_flow(game, "DiscordCanary.EXE", name("x.epicgames.dev"), 7777).marathon_realtime);
  EXPECT_TRUE(classify_flow(game, "Game.exe", v4("1.2.3.4"), 9000).configured_game);
  // Port 27015 is a game port, but a name made of dots leaves no host to recognise, and an empty
  // owner matches no configured game.
  EXPECT_FALSE(classify_flow(game, "", name("..."), 27015).marathon_realtime);
}

}  // namespace
}  // namespace velt::client::game
