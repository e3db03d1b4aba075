/*
 * Runs a table of UDP datagrams through udp_dispatch_verdict and compares the five flags it
 * returns: Discord, game, relay, game candidate and per-source. A row supplies the destination,
 * payload, owner and two recent-activity flags, while one shared configuration names the game
 * processes and game_traffic_classifiers() supplies the traffic tests. Rows do not depend on each
 * other, because recent activity is passed in as plain booleans instead of being built up by
 * earlier datagrams.
 */
#include "velt/client/game/udp_dispatch.hpp"

#include <gtest/gtest.h>

#include "game_test_support.hpp"
#include "velt/client/game/classifiers.hpp"

namespace velt::client::game {
namespace {

using namespace test;

// One datagram and its expected flags. It has to stay in the unnamed namespace:
// udp_verdict_test.cpp defines a different Row in the same named namespace.
struct Row {
  const char* what;
  asio::ip::udp::endpoint destination;
  base::Bytes payload;
  OwnerName owner;
  bool relay_recent;
  bool game_recent;
  UdpDispatchVerdict expected;
};

// The dispatcher's decision with the game policy's traffic tests: the game
// flag, relay traffic and candidates, and the flow key.
TEST(UdpDispatchVerdict, GameFlagRelayAndKeyTable) {
  RuntimeConfig config;
  // The names are lower case, yet the row owned by "Game.exe" expects the game flag, so the owner
  // match must ignore case.
  config.turboplay_process_names = {"game.exe", "marathon.exe"};
  const std::vector<Row> rows = {
      // discord, game, relay, candidate, per_source
      {"plain datagram", ep("203.0.113.5", 9000), filled(10), std::nullopt, false, false, {}},
      {"configured game, public", ep("203.0.113.5", 9000), filled(10), "Game.exe", false, false,
       {false, true, false, false, true}},
      {"configured game, privileged port", ep("203.0.113.5", 53), filled(10), "game.exe", false, false,
       {false, true, false, false, false}},
      {"configured game, private", ep("192.168.1.5", 9000), filled(10), "game.exe", false, false,
       {false, true, false, false, false}},
      {"recent game source", ep("203.0.113.5", 9000), filled(10), std::nullopt, false, true,
       {false, true, false, false, true}},
      {"Discord is never a game source", ep("203.0.113.5", 9000), filled(10), "Discord.exe", false, true,
       {true, false, false, false, false}},
      {"profile for the address", ep("35.217.1.1", 50002), filled(10), std::nullopt, false, false,
       {false, true, false, false, true}},
      {"relay port", ep("203.0.113.5", 3478), filled(10), std::nullopt, false, false,
       {false, false, true, false, true}},
      {"STUN on 443", ep("203.0.113.5", 443), stun(), std::nullopt, false, false, {false, false, true, false, true}},
      {"grouped, not relay", ep("203.0.113.5", 19399), filled(10), std::nullopt, false, false,
       {false, false, false, false, true}},
      {"candidate after relay activity", ep("203.0.113.5", 9000), filled(100), std::nullopt, true, false,
       {false, false, false, true, true}},
      {"candidate without relay activity", ep("203.0.113.5", 9000), filled(100), std::nullopt, false, false,
       {false, false, false, true, false}},
      {"relay activity, fake address", ep("198.18.0.9", 9000), filled(100), std::nullopt, true, false,
       {false, false, false, false, false}},
      {"IPv6 always per pair", asio::ip::udp::endpoint(asio::ip::make_address("2001:db8::1"), 50001), filled(10),
       "game.exe", false, false, {false, true, false, false, false}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const UdpDispatchVerdict v = udp_dispatch_verdict(
        {r.destination, r.payload, r.owner, r.relay_recent, r.game_recent}, config, game_traffic_classifiers());
    EXPECT_EQ(v.discord, r.expected.discord);
    EXPECT_EQ(v.game, r.expected.game);
    EXPECT_EQ(v.relay, r.expected.relay);
    EXPECT_EQ(v.game_candidate, r.expected.game_candidate);
    EXPECT_EQ(v.per_source, r.expected.per_source);
  }
}

}  // namespace
}  // namespace velt::client::game
