/*
 * Checks how a captured UDP datagram becomes a routable target, how the routing decision for it is
 * cached, what is logged when it is dropped, and how payloads and addresses are sorted into kinds.
 * The classifier needs the fake address pool to turn a destination back into a domain name. The
 * cache and the warning throttle take their time from a ManualClock, so expiry is stepped through
 * without waiting. The tests build their own pool, cache and clock and do not depend on each
 * other's order.
 */
#include "vpn/udp_target.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "captured_output.hpp"

namespace velt::client {
namespace {

using namespace std::chrono_literals;
using asio::ip::address_v4;
using asio::ip::udp;

udp::endpoint ep(const char* address, std::uint16_t port) {
  return udp::endpoint(asio::ip::make_address(address), port);
}

// The aggregate is filled destination first, the reverse of this helper's parameters. Both have
// the same type, so a swap would still compile and only show up as wrong results.
tun::TunUdpDatagram datagram(udp::endpoint src, udp::endpoint dst) {
  return tun::TunUdpDatagram{{1, 2, 3}, dst, src, {}};
}

TEST(UdpTarget, ClassifiesCapturedDestinations) {
  dns::FakeIpPool pool(16, 30);
  const address_v4 known = pool.assign("game.example");
  // Assigned the same way as the good name, so the control character is the only reason for its
  // row to be skipped.
  const address_v4 with_control = pool.assign("game\x01.example");
  const auto app = ep("10.7.0.2", 40000);
  struct Row {
    udp::endpoint src;
    udp::endpoint dst;
    std::optional<net::TargetAddr> target;  // nothing: skipped
  };
  const std::vector<Row> rows = {
      {app, ep("203.0.113.5", 9000), net::TargetAddr::ipv4({203, 0, 113, 5})},
      {ep("10.7.0.2", 40001), ep("203.0.113.5", 9000), std::nullopt},  // another source port
      {app, ep("2001:db8::1", 9000), std::nullopt},
      {app, ep("239.255.255.250", 1900), std::nullopt},
      {app, ep("224.0.0.1", 9000), std::nullopt},
      {app, ep("10.7.0.255", 9000), std::nullopt},
      {app, ep("255.255.255.255", 9000), std::nullopt},
      {app, ep("203.0.113.5", 5353), std::nullopt},
      {app, ep("203.0.113.5", 137), std::nullopt},
      {app, ep("203.0.113.5", 27036), std::nullopt},
      {app, ep("127.0.0.1", 9000), std::nullopt},
      {app, ep("198.19.255.254", 9000), std::nullopt},  // never handed out
      {app, udp::endpoint(known, 7777), net::TargetAddr::from_domain("game.example")},
      {app, udp::endpoint(with_control, 7777), std::nullopt},  // a name no rule could see whole
      {app, ep("192.168.1.10", 9000), net::TargetAddr::ipv4({192, 168, 1, 10})},
  };
  for (const auto& row : rows) {
    // The last argument is the source port to accept: the row sent from 40001 is skipped although
    // its destination equals that of the first row, which comes from 40000.
    auto got = classify_tun_udp_target(datagram(row.src, row.dst), pool, 40000);
    SCOPED_TRACE(row.dst.address().to_string() + ":" + std::to_string(row.dst.port()));
    // Has to be an ASSERT: if only one side held a value, going on would dereference an empty
    // optional below.
    ASSERT_EQ(got.has_value(), row.target.has_value());
    if (!got) continue;
    EXPECT_EQ(got->target, *row.target);
    EXPECT_EQ(got->port, row.dst.port());
    // The original destination is kept even when the target is rewritten: for the pool address the
    // target becomes game.example, while app_dst stays the fake address with port 7777.
    EXPECT_EQ(got->app_dst, row.dst);
  }
}

// An entry lives 60 s from the decision that made it, and a hit does not extend that: the one made
// at 0 s is read at 59 s and is still gone at 60 s.
TEST(UdpRouteCache, HitsWithinSixtySecondsAndAsksAgainAfter) {
  UdpRouteCache cache;
  base::ManualClock clock;
  int decisions = 0;
  // Numbering the results shows which call produced an entry: a hit returns an old number, a miss
  // the next one.
  auto decide = [&] {
    ++decisions;
    return RouteTarget::tunnel("up" + std::to_string(decisions));
  };
  const OwnerName owner = std::string("app.exe");
  const auto target = net::TargetAddr::ipv4({203, 0, 113, 5});
  EXPECT_EQ(cache.lookup(owner, target, 9000, clock.now(), decide), RouteTarget::tunnel("up1"));
  clock.advance(59s);
  EXPECT_EQ(cache.lookup(owner, target, 9000, clock.now(), decide), RouteTarget::tunnel("up1"));
  EXPECT_EQ(decisions, 1);
  // Another owner, port or target is another entry.
  EXPECT_EQ(cache.lookup(std::nullopt, target, 9000, clock.now(), decide), RouteTarget::tunnel("up2"));
  EXPECT_EQ(cache.lookup(owner, target, 9001, clock.now(), decide), RouteTarget::tunnel("up3"));
  // Same text as the IPv4 target but a different kind of target, so it must not share that entry.
  EXPECT_EQ(cache.lookup(owner, net::TargetAddr::from_domain("203.0.113.5"), 9000, clock.now(), decide),
            RouteTarget::tunnel("up4"));
  clock.advance(1s);
  EXPECT_EQ(cache.lookup(owner, target, 9000, clock.now(), decide), RouteTarget::tunnel("up5"));
  EXPECT_EQ(decisions, 5);
}

TEST(UdpRouteCache, FullCacheEvictsTheEntryThatExpiresSoonest) {
  UdpRouteCache cache;
  base::ManualClock clock;
  int decisions = 0;
  auto decide = [&] {
    ++decisions;
    return RouteTarget::direct();
  };
  const auto target = net::TargetAddr::ipv4({203, 0, 113, 5});
  // The 10 ms steps give every entry its own expiry time, port 1 the soonest. Filling must take
  // less than the 60 s lifetime, or port 2 would have expired before it is checked below. The
  // counter is 16 bits wide, so the loop ends only if kCapacity is below 65535, and 9999 must lie
  // above kCapacity to be a new key.
  for (std::uint16_t port = 1; port <= UdpRouteCache::kCapacity; ++port) {
    cache.lookup(std::nullopt, target, port, clock.now(), decide);
    clock.advance(10ms);
  }
  ASSERT_EQ(cache.size(), UdpRouteCache::kCapacity);
  cache.lookup(std::nullopt, target, 9999, clock.now(), decide);
  EXPECT_EQ(cache.size(), UdpRouteCache::kCapacity);
  const int before = decisions;
  // Must come before the lookup of port 1: that one is a miss, and making room for it would evict
  // port 2, by then the entry closest to expiry.
  cache.lookup(std::nullopt, target, 2, clock.now(), decide);  // still cached
  EXPECT_EQ(decisions, before);
  cache.lookup(std::nullopt, target, 1, clock.now(), decide);  // the evicted one
  EXPECT_EQ(decisions, before + 1);
}

TEST(UdpRouteCache, FullCachePrunesExpiredEntriesFirst) {
  UdpRouteCache cache;
  base::ManualClock clock;
  auto decide = [] { return RouteTarget::block(); };
  const auto target = net::TargetAddr::ipv4({203, 0, 113, 5});
  for (std::uint16_t port = 1; port <= UdpRouteCache::kCapacity; ++port) {
    cache.lookup(std::nullopt, target, port, clock.now(), decide);
  }
  // All entries were made at the same instant, so all are past 60 s. The next insert removes every
  // one of them, not just one, which leaves the new entry alone.
  clock.advance(61s);
  cache.lookup(std::nullopt, target, 9999, clock.now(), decide);
  EXPECT_EQ(cache.size(), 1u);
}

// The clock never moves, so a second line under the same key cannot appear. The two log functions
// use separate keys, which is why the second kind still prints. Each err() call is expected to
// return only what was written since the previous one.
TEST(UdpDropWarnings, OneLinePerKeyWhateverTheTarget) {
  base::ManualClock clock;
  base::ThrottledWarnings warnings(clock);
  velt::testing::CapturedOutput captured;
  log_never_tunnel_drop(warnings, net::TargetAddr::ipv4({192, 168, 1, 10}), 9000);
  log_never_tunnel_drop(warnings, net::TargetAddr::ipv4({10, 0, 0, 7}), 53);
  EXPECT_EQ(captured.err(),
            "tun-udp: direct UDP requested for private/local target 192.168.1.10:9000; dropped because direct UDP "
            "egress is not implemented\n");
  log_direct_udp_drop(warnings, plain_traffic_classifiers(), net::TargetAddr::ipv4({203, 0, 113, 5}), 9000);
  log_direct_udp_drop(warnings, plain_traffic_classifiers(), net::TargetAddr::ipv4({192, 168, 1, 10}), 9000);
  EXPECT_EQ(captured.err(),
            "tun-udp: direct UDP requested for target 203.0.113.5:9000; dropped because direct UDP egress is not "
            "implemented\n");
}

TEST(TrafficClassifiers, GenericFramingAndAddressTests) {
  const std::vector<std::uint8_t> stun = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8,
                                          9,    10,   11,   12};
  EXPECT_TRUE(is_stun_message(stun));
  auto bad_length = stun;
  // Bytes 2 and 3 hold the length of what follows the 20-byte header, here 0. Values of 2 and 4
  // fail for different reasons, so both checks are exercised.
  bad_length[3] = 2;  // not a multiple of 4
  EXPECT_FALSE(is_stun_message(bad_length));
  auto too_long = stun;
  too_long[3] = 4;  // longer than the datagram
  EXPECT_FALSE(is_stun_message(too_long));
  EXPECT_TRUE(is_dtls_record(std::vector<std::uint8_t>{0x16, 0xFE, 0xFD}));
  EXPECT_FALSE(is_dtls_record(std::vector<std::uint8_t>{0x16, 0xFE}));
  EXPECT_FALSE(is_dtls_record(std::vector<std::uint8_t>{0x18, 0xFE, 0xFD}));
  for (const char* a : {"0.0.0.0", "10.1.2.3", "127.0.0.1", "100.64.0.1", "172.31.255.255", "192.168.0.1",
                        "169.254.1.1", "239.1.1.1", "255.255.255.255"}) {
    EXPECT_TRUE(is_private_or_local_address(asio::ip::make_address_v4(a))) << a;
  }
  for (const char* a : {"100.128.0.1", "172.32.0.1", "198.18.0.5", "240.0.0.1", "203.0.113.5"}) {
    EXPECT_FALSE(is_private_or_local_address(asio::ip::make_address_v4(a))) << a;
  }
  RuntimeConfig config;
  config.turboplay_process_names = {"game.exe"};
  // Names match without regard to case, and an unknown owner matches nothing.
  EXPECT_TRUE(game::is_turboplay_process(config, std::string("Game.EXE")));
  EXPECT_FALSE(game::is_turboplay_process(config, std::nullopt));
  const auto& c = plain_traffic_classifiers();
  const auto target = net::TargetAddr::ipv4({203, 0, 113, 5});
  EXPECT_TRUE(c.is_generic_udp443(true, target, 443, std::vector<std::uint8_t>{0xC3, 0, 0, 1}));
  // Two bytes are too few for a DTLS record, so this still counts as generic; the third byte in
  // the next check makes it DTLS and excludes it.
  EXPECT_TRUE(c.is_generic_udp443(true, target, 443, std::vector<std::uint8_t>{0x16, 0xFE}));
  EXPECT_FALSE(c.is_generic_udp443(true, target, 443, std::vector<std::uint8_t>{0x16, 0xFE, 0xFD}));
  EXPECT_FALSE(c.is_generic_udp443(true, target, 443, stun));
  EXPECT_FALSE(c.is_generic_udp443(false, target, 443, std::vector<std::uint8_t>{0xC3, 0, 0, 1}));
  EXPECT_FALSE(c.is_generic_udp443(true, target, 8443, std::vector<std::uint8_t>{0xC3, 0, 0, 1}));
}

}  // namespace
}  // namespace velt::client
