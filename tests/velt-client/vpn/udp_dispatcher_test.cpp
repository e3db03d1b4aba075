/*
 * Drives the UDP dispatcher on a manual clock with fake owner tables and fixed traffic tests, and
 * checks which flow a datagram belongs to. A flow key covers either everything from one source or
 * one source and destination pair. Some tests ask for the decision alone; others dispatch
 * datagrams and inspect the queues handed to the start callback, which stores them and runs no
 * flow. Decisions leave relay and game activity behind for their source, so the order of calls and
 * clock steps within a test matters.
 */
#include "vpn/udp_dispatcher.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "captured_output.hpp"
#include "process_handles.hpp"

namespace velt::client {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

udp::endpoint ep(const char* address, std::uint16_t port) {
  return udp::endpoint(asio::ip::make_address(address), port);
}

// Owner tables that name a process per source address; count the reads.
// The dispatcher reads them through the resolver's cache, as VPN mode does.
class FakeOwnerTables final : public platform::OwnerTables {
 public:
  std::map<udp::endpoint, std::string> names;
  // Counts the per-socket reads in find_owner; an answer from the resolver's cache leaves it
  // unchanged, which is how the caching test tells hits from reads.
  int lookups = 0;

  base::Result<std::vector<platform::SocketOwnerRow>, platform::OwnerTableError> tcp_table(
      platform::AddressFamily) override {
    return std::vector<platform::SocketOwnerRow>{};
  }
  base::Result<std::vector<platform::SocketOwnerRow>, platform::OwnerTableError> udp_table(
      platform::AddressFamily) override {
    return std::vector<platform::SocketOwnerRow>{};
  }
  // The process id is the source's port.
  base::Result<std::optional<std::uint32_t>, platform::OwnerTableError> find_owner(
      const asio::ip::address& address, std::uint16_t port, const std::optional<platform::SocketEnd>&) override {
    ++lookups;
    // The miss is an empty optional whose value was written first: g++ 12
    // at -O2 otherwise reports the copy of an empty one's unset value.
    std::optional<std::uint32_t> pid = port;
    if (!names.contains(udp::endpoint(address, port))) pid.reset();
    return pid;
  }
  // Matches on the port alone because find_owner returns the port as the process id. Two named
  // sources that share a port would both get the name of the first in map order, so give them
  // different ports.
  std::optional<std::string> process_name(std::uint32_t pid) override {
    for (const auto& [source, name] : names) {
      if (source.port() == pid) return name;
    }
    return std::nullopt;
  }
};

// Game tests with fixed answers: Discord by name, a game profile for one
// address, relay traffic to port 3478 or STUN, game port 7777.
bool test_discord(const OwnerName& n) { return n && n->rfind("discord", 0) == 0; }
bool test_profile(const RuntimeConfig&, const asio::ip::address_v4& a, std::uint16_t) {
  return a == asio::ip::make_address_v4("155.133.230.10");
}
// Port 3478 is enough whatever the payload holds, so a test can start relay activity with ten
// filler bytes. An IPv6 destination does not count as relay here, even with a STUN payload.
bool test_relay(const udp::endpoint& dst, PayloadView payload) {
  return dst.address().is_v4() && (dst.port() == 3478 || is_stun_message(payload));
}
bool test_no_game_packet(const udp::endpoint&, PayloadView) { return false; }
bool test_game_port(std::uint16_t port) { return port == 7777; }

// The entries are matched by position, and test_relay and test_no_game_packet have the same
// signature, so swapping those two would still compile.
const TrafficClassifiers kTestClassifiers{&test_discord,
                                          &game::is_turboplay_process,
                                          &test_profile,
                                          &test_relay,
                                          &test_no_game_packet,
                                          &test_game_port,
                                          &is_stun_message,
                                          &is_dtls_record,
                                          &is_private_or_local_address,
                                          plain_traffic_classifiers().is_generic_udp443,
                                          plain_traffic_classifiers().host_route_block};

// The default fill starts with the bits 01 while a STUN message starts with 00, so filler payloads
// are not taken for STUN and the tests can vary length and destination alone.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill = 0x55) { return std::vector<std::uint8_t>(n, fill); }
std::vector<std::uint8_t> stun_request() {
  return {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
}

// Member order matters: the clock and process handles come before the members built from them, and
// the dispatcher comes last so that it is destroyed before the objects it uses. The start callback
// captures this, so a Rig must stay where it was built.
struct Rig {
  base::ManualClock clock;
  ProcessHandles process;
  base::ThrottledWarnings warnings{clock};
  game::GamePolicyLog policy_log{clock, process.observations.game_udp_refusals};
  std::shared_ptr<FakeOwnerTables> owners = std::make_shared<FakeOwnerTables>();
  // Shares the rig's clock, so advancing it also ages cached owner answers.
  std::shared_ptr<CachingOwnerResolver> resolver = std::make_shared<CachingOwnerResolver>(owners, clock);
  std::shared_ptr<RuntimeConfig> config = std::make_shared<RuntimeConfig>();
  std::vector<UdpFlowStart> started;
  std::unique_ptr<UdpDispatcher> dispatcher;

  Rig() {
    config->turboplay_process_names = {"game.exe"};
    // The context shares the config object with the rig, so a test can change a setting after
    // construction and the dispatcher follows it.
    auto ctx = std::make_shared<TunFlowContext>(TunFlowContext{
        .config = config,
        .upstream_table = nullptr,
        .rule_set = nullptr,
        .fake_ips = std::make_shared<dns::FakeIpPool>(16, 30),
        .owner_resolver = resolver,
        .physical_gateway = std::nullopt,
        .split_direct = false,
        .classifiers = &kTestClassifiers,
        .clock = clock,
        .warnings = warnings,
        .policy_log = policy_log,
        .counters = process.counters(),
        .server_names = process.server_names,
        .route_system = tun::native_route_system({}),
        .direct_routes = nullptr,
        .direct_dns = {},
        .owner_lookups = {},
    });
    // Keeping the start keeps the receiving end of the flow's queue alive. Nothing drains that
    // queue unless the test does, and resetting it stands for the flow's task ending.
    dispatcher = std::make_unique<UdpDispatcher>(ctx, nullptr, [this](UdpFlowStart s) {
      started.push_back(std::move(s));
    });
  }

  // Takes source then destination, but the datagram is filled destination first. Both are
  // endpoints, so a mix-up would compile.
  tun::TunUdpDatagram datagram(udp::endpoint src, udp::endpoint dst, std::vector<std::uint8_t> payload) {
    return tun::TunUdpDatagram{std::move(payload), dst, src, {}};
  }
  // Not a pure query: the decision can record relay or game activity for the source, which changes
  // later answers.
  UdpDispatcher::Decision decide(udp::endpoint src, udp::endpoint dst, std::vector<std::uint8_t> payload) {
    return dispatcher->decide(datagram(src, dst, std::move(payload)), clock.now());
  }
  bool per_source(udp::endpoint src, udp::endpoint dst, std::vector<std::uint8_t> payload) {
    return decide(src, dst, std::move(payload)).key.per_source();
  }
};

const udp::endpoint kApp = ep("10.7.0.2", 40000);

TEST(UdpDispatcher, PortsAndFramingGroupPerSource) {
  Rig rig;
  struct Row {
    udp::endpoint dst;
    std::vector<std::uint8_t> payload;
    bool per_source;
  };
  // Several rows sit in pairs around a rule: port 50001 groups and 49999 does not, 19300 does and
  // 19400 does not. The two rows for port 443 differ only in payload, and the IPv6 row repeats a
  // port that groups for IPv4.
  const std::vector<Row> rows = {
      {ep("203.0.113.5", 50001), bytes(100), true},
      {ep("203.0.113.5", 65535), bytes(10), true},
      {ep("203.0.113.5", 49999), bytes(10), false},
      {ep("203.0.113.5", 3481), bytes(10), true},
      {ep("203.0.113.5", 19300), bytes(10), true},
      {ep("203.0.113.5", 19400), bytes(10), false},
      {ep("203.0.113.5", 27200), bytes(10), true},
      {ep("203.0.113.5", 7784), bytes(10), true},
      {ep("203.0.113.5", 6673), bytes(10), true},
      {ep("203.0.113.5", 8443), bytes(10), true},
      {ep("203.0.113.5", 9000), bytes(100), false},
      {ep("203.0.113.5", 443), std::vector<std::uint8_t>{0x16, 0xFE, 0xFD, 0, 0}, true},
      {ep("203.0.113.5", 443), std::vector<std::uint8_t>{0xC3, 0, 0, 0, 1}, false},
      {ep("2001:db8::1", 50001), bytes(10), false},
  };
  // All rows share one source and one rig, so a row that left relay activity behind would turn the
  // later port 9000 row, with its 100 bytes, to per-source.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dst.address().to_string() + ":" + std::to_string(row.dst.port()));
    auto d = rig.decide(ep("10.7.0.2", 40100), row.dst, row.payload);
    EXPECT_EQ(d.key.per_source(), row.per_source);
    EXPECT_EQ(d.key.source, ep("10.7.0.2", 40100));
    if (!row.per_source) {
      EXPECT_EQ(d.key.destination, row.dst);
    }
  }
}

TEST(UdpDispatcher, RelayActivityGroupsLaterTrafficPerSourceForItsWindow) {
  Rig rig;
  const auto peer = ep("203.0.113.5", 9000);
  EXPECT_FALSE(rig.per_source(kApp, peer, bytes(100)));
  // This one datagram opens the window; the same peer traffic refused just above is grouped from
  // here on.
  EXPECT_TRUE(rig.per_source(kApp, ep("198.51.100.7", 3478), stun_request()));
  EXPECT_EQ(rig.dispatcher->relay_sources(), 1u);
  EXPECT_TRUE(rig.per_source(kApp, peer, bytes(100)));
  // Size matters for the peer port: 48 and 100 bytes group, 47 and 257 do not. The game port below
  // groups even at 300 bytes.
  EXPECT_TRUE(rig.per_source(kApp, peer, bytes(48)));
  EXPECT_FALSE(rig.per_source(kApp, peer, bytes(47)));
  EXPECT_FALSE(rig.per_source(kApp, peer, bytes(257)));
  EXPECT_TRUE(rig.per_source(kApp, ep("203.0.113.5", 7777), bytes(300)));  // game port
  // Never for a fake address, a private one or 0.0.0.0.
  EXPECT_FALSE(rig.per_source(kApp, ep("198.18.0.5", 9000), bytes(100)));
  EXPECT_FALSE(rig.per_source(kApp, ep("192.168.1.10", 9000), bytes(100)));
  EXPECT_FALSE(rig.per_source(kApp, ep("0.0.0.0", 9000), bytes(100)));
  // Another source of the same application is not affected.
  EXPECT_FALSE(rig.per_source(ep("10.7.0.2", 40001), peer, bytes(100)));
  // The edge is inclusive: at 60 s the window still holds, at 61 s it is over. The grouped
  // datagram sent at 60 s did not extend it, so peer traffic does not renew relay activity.
  rig.clock.advance(60s);
  EXPECT_TRUE(rig.per_source(kApp, peer, bytes(100)));
  rig.clock.advance(1s);
  EXPECT_FALSE(rig.per_source(kApp, peer, bytes(100)));
  // The window follows the configured time.
  rig.config->game_p2p_suppress_ttl = 5s;
  EXPECT_TRUE(rig.per_source(kApp, ep("198.51.100.7", 3478), bytes(10)));
  rig.clock.advance(6s);
  EXPECT_FALSE(rig.per_source(kApp, peer, bytes(100)));
}

TEST(UdpDispatcher, GameSourcesGroupPerSourceAboveThePrivilegedPorts) {
  Rig rig;
  // Set before the first decision, because a miss would be cached and hide the name for a second.
  rig.owners->names[kApp] = "game.exe";
  auto d = rig.decide(kApp, ep("203.0.113.5", 1024), bytes(10));
  EXPECT_TRUE(d.game_flag);
  EXPECT_TRUE(d.key.per_source());
  // Port 1024 groups and 1023 does not, though the source is a game source both times.
  EXPECT_FALSE(rig.per_source(kApp, ep("203.0.113.5", 1023), bytes(10)));
  EXPECT_TRUE(rig.per_source(kApp, ep("198.18.0.5", 2000), bytes(10)));  // fake addresses allowed here
  EXPECT_FALSE(rig.per_source(kApp, ep("192.168.1.10", 2000), bytes(10)));
  EXPECT_EQ(rig.dispatcher->game_sources(), 1u);

  // A source classified by its destination stays a game source for 180 s,
  // whatever it sends to afterwards.
  const auto other = ep("10.7.0.2", 40500);
  EXPECT_TRUE(rig.decide(other, ep("155.133.230.10", 27015), bytes(10)).game_flag);
  rig.clock.advance(180s);
  EXPECT_TRUE(rig.decide(other, ep("203.0.113.9", 2000), bytes(10)).game_flag);
  // The step is longer than 180 s, so the source has expired whether or not the decision just
  // before renewed it.
  rig.clock.advance(181s);
  EXPECT_FALSE(rig.decide(other, ep("203.0.113.9", 2000), bytes(10)).game_flag);
}

TEST(UdpDispatcher, DiscordSourceLeavesTheGameSourcesAndStaysClear) {
  Rig rig;
  EXPECT_TRUE(rig.decide(kApp, ep("155.133.230.10", 27015), bytes(10)).game_flag);
  EXPECT_EQ(rig.dispatcher->game_sources(), 1u);
  rig.owners->names[kApp] = "discord.exe";
  rig.clock.advance(2s);  // the cached "no owner" answer has expired
  // The destination still matches the game profile, so this shows that a Discord owner overrides
  // it and also removes the mark left by the first decision.
  auto d = rig.decide(kApp, ep("155.133.230.10", 27015), bytes(10));
  EXPECT_FALSE(d.game_flag);
  EXPECT_EQ(rig.dispatcher->game_sources(), 0u);
  // Port 2000 on a public address is grouped for a game source, so a per-destination key confirms
  // that the mark is gone.
  EXPECT_FALSE(rig.per_source(kApp, ep("203.0.113.5", 2000), bytes(10)));
}

TEST(UdpDispatcher, OwnerNamesAreCachedEightSecondsAndMissesOneSecond) {
  Rig rig;
  rig.owners->names[kApp] = "app.exe";
  rig.decide(kApp, ep("203.0.113.5", 9000), bytes(10));
  rig.decide(kApp, ep("203.0.113.5", 9000), bytes(10));
  EXPECT_EQ(rig.owners->lookups, 1);
  // A name read at 0 is still served at 7999 ms and read again at 8000 ms. The hit at 7999 ms does
  // not extend its life.
  rig.clock.advance(7999ms);
  rig.decide(kApp, ep("203.0.113.5", 9000), bytes(10));
  EXPECT_EQ(rig.owners->lookups, 1);
  rig.clock.advance(1ms);
  rig.decide(kApp, ep("203.0.113.5", 9000), bytes(10));
  EXPECT_EQ(rig.owners->lookups, 2);

  const auto unknown = ep("10.7.0.2", 41000);
  // This first miss is the third read. It is reused at 999 ms and read again at 1000 ms, giving
  // four.
  rig.decide(unknown, ep("203.0.113.5", 9000), bytes(10));
  rig.clock.advance(999ms);
  rig.decide(unknown, ep("203.0.113.5", 9000), bytes(10));
  EXPECT_EQ(rig.owners->lookups, 3);
  rig.clock.advance(1ms);
  rig.decide(unknown, ep("203.0.113.5", 9000), bytes(10));
  EXPECT_EQ(rig.owners->lookups, 4);
}

TEST(UdpDispatcher, HandOffQueuesInOrderAndDropsBeyondTheQueue) {
  Rig rig;
  velt::testing::CapturedOutput captured;
  const auto peer = ep("203.0.113.5", 9000);
  for (int i = 0; i < 258; ++i) {
    rig.dispatcher->dispatch(rig.datagram(kApp, peer, {static_cast<std::uint8_t>(i)}));
  }
  ASSERT_EQ(rig.started.size(), 1u);
  EXPECT_EQ(rig.dispatcher->flow_count(), 1u);
  // Refers into the started vector, so it must not be used after another flow starts, since the
  // push may move the elements.
  auto& queue = rig.started[0].queue;
  EXPECT_EQ(queue.len(), kUdpFlowQueueCapacity);
  // The exact match also shows that the burst printed a single line while the clock stood still.
  EXPECT_EQ(captured.err(),
            "tun-udp: UDP flow queue saturated for src_addr=10.7.0.2:40000; dropping newest datagram to preserve NAT "
            "mapping\n");
  // Reading 0 first shows that the newest datagrams were dropped; had the oldest gone, the
  // sequence would start later.
  for (int i = 0; i < 256; ++i) {
    auto d = queue.try_receive();
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->payload[0], static_cast<std::uint8_t>(i));
  }
  // Another destination is another flow; the flow's task is told its flag.
  rig.dispatcher->dispatch(rig.datagram(kApp, ep("203.0.113.6", 9000), bytes(1)));
  EXPECT_EQ(rig.started.size(), 2u);
  EXPECT_FALSE(rig.started[1].game_flag);
}

TEST(UdpDispatcher, EndedFlowIsReplacedAtOnceAndSweptOnTheTick) {
  Rig rig;
  const auto peer = ep("203.0.113.5", 9000);
  rig.dispatcher->dispatch(rig.datagram(kApp, peer, {1}));
  rig.dispatcher->dispatch(rig.datagram(kApp, peer, {2}));
  ASSERT_EQ(rig.started.size(), 1u);
  rig.started[0].queue.reset();  // the flow's task ends
  // No tick has run, so the dispatcher itself notices the closed queue. It starts a second flow
  // with this datagram instead of losing it, and datagram 2 is not carried over.
  rig.dispatcher->dispatch(rig.datagram(kApp, peer, {3}));
  ASSERT_EQ(rig.started.size(), 2u);
  auto first = rig.started[1].queue.try_receive();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->payload, std::vector<std::uint8_t>{3});

  rig.dispatcher->dispatch(rig.datagram(ep("10.7.0.2", 40001), peer, {4}));
  // Three starts but two flows: the replacement took the ended flow's place.
  EXPECT_EQ(rig.dispatcher->flow_count(), 2u);
  rig.started[2].queue.reset();
  // Removes the ended flow without another datagram arriving for it.
  rig.dispatcher->tick();
  EXPECT_EQ(rig.dispatcher->flow_count(), 1u);
}

TEST(UdpDispatcher, TickPrunesExpiredActivity) {
  Rig rig;
  rig.decide(kApp, ep("198.51.100.7", 3478), stun_request());
  rig.decide(ep("10.7.0.2", 40001), ep("155.133.230.10", 27015), bytes(10));
  EXPECT_EQ(rig.dispatcher->relay_sources(), 1u);
  EXPECT_EQ(rig.dispatcher->game_sources(), 1u);
  rig.clock.advance(60s);
  rig.dispatcher->tick();
  EXPECT_EQ(rig.dispatcher->relay_sources(), 1u);
  rig.clock.advance(1s);
  rig.dispatcher->tick();
  EXPECT_EQ(rig.dispatcher->relay_sources(), 0u);
  EXPECT_EQ(rig.dispatcher->game_sources(), 1u);
  // Total time is now 60 + 1 + 120 = 181 s, just past the 180 s a game source lasts; the relay
  // entry already went at 61 s.
  rig.clock.advance(120s);
  rig.dispatcher->tick();
  EXPECT_EQ(rig.dispatcher->game_sources(), 0u);
}

}  // namespace
}  // namespace velt::client
