/*
 * Checks the text of the game policy line, the log that holds back repeats of it, and the handling
 * of game UDP that would need the legacy association. The log prints through a callback into a
 * vector and takes its time from a manual clock, so repeats can be tested at exact ages. The
 * refusal functions write to the captured error output instead, and a shared counter shows which
 * of them count a target.
 */
#include "velt/client/game/policy_log.hpp"

#include <gtest/gtest.h>

#include "captured_output.hpp"
#include "game_test_support.hpp"

namespace velt::client::game {
namespace {

using namespace std::chrono_literals;
using namespace test;

// The process name stays fixed and only the realtime switch varies. That switch appears in the
// policy line and also decides whether a Marathon target is counted as refused.
RuntimeConfig marathon_config(bool realtime) {
  RuntimeConfig c;
  c.turboplay_process_names = {"marathon.exe"};
  c.native_udp_game_realtime_enabled = realtime;
  return c;
}

// Whole lines are compared, so a changed field order, version or build id fails here. A missing
// owner prints as "unknown", and a domain target prints its name in place of an address.
TEST(GamePolicyLine, ExactText) {
  EXPECT_EQ(game_policy_line(marathon_config(true), "marathon.exe", v4("35.217.1.1"), 50002,
                             GamePolicyDecision::NativeUdp, reason::kMarathonProfile),
            "game_policy app=marathon.exe target=35.217.1.1:50002 decision=NATIVE_UDP "
            "reason=marathon_profile_native_udp policy_version=turboplay_reliable_udp_proxy_v22 "
            "build_id=2026-07-22-duplex-record-io-v40 native_udp_game_realtime_enabled=true");
  EXPECT_EQ(game_policy_line(marathon_config(false), std::nullopt, name("x.example"), 9000, GamePolicyDecision::Drop,
                             reason::kRouteBlock),
            "game_policy app=unknown target=x.example:9000 decision=DROP reason=route_block "
            "policy_version=turboplay_reliable_udp_proxy_v22 build_id=2026-07-22-duplex-record-io-v40 "
            "native_udp_game_realtime_enabled=false");
  // Only the spelling of the third decision is of interest, so the rest of the line is left
  // unchecked.
  EXPECT_NE(game_policy_line(marathon_config(false), "a.exe", v4("1.2.3.4"), 1, GamePolicyDecision::Direct, "r")
                .find(" decision=DIRECT "),
            std::string::npos);
}

// Member order matters: `log` is built from the clock, the refusal counter and a callback that
// appends to `lines`, so those have to exist first.
struct DecisionLog : ::testing::Test {
  base::ManualClock clock;
  std::vector<std::string> lines;
  GameUdpRefusals refusals{0};
  GamePolicyLog log{clock, refusals, [this](std::string_view line) { lines.emplace_back(line); }};
  RuntimeConfig config = marathon_config(true);

  // Varies everything the tests need to tell two lines apart, except the address and the
  // configuration, which stay fixed.
  bool emit(std::string_view why = reason::kMarathonProfile, OwnerName app = "marathon.exe",
            GamePolicyDecision decision = GamePolicyDecision::NativeUdp, std::uint16_t port = 50002) {
    return log.log(config, app, v4("35.217.1.1"), port, decision, why);
  }
};

TEST_F(DecisionLog, IdenticalLinesWithinTenSecondsPrintOnce) {
  EXPECT_TRUE(emit());
  clock.advance(5s);
  EXPECT_FALSE(emit());
  clock.advance(4999ms);  // 9.999 s after the print
  EXPECT_FALSE(emit());
  clock.advance(1ms);  // 10 s
  EXPECT_TRUE(emit());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_EQ(lines[0], game_policy_line(config, "marathon.exe", v4("35.217.1.1"), 50002, GamePolicyDecision::NativeUdp,
                                       reason::kMarathonProfile));
}

// Each call changes one field from the call before it: reason, app, decision, then port. Six
// distinct keys print, and only the exact repeat is held back.
TEST_F(DecisionLog, SuppressionIsPerWholeKey) {
  EXPECT_TRUE(emit(reason::kMarathonProfile));
  EXPECT_TRUE(emit(reason::kRouteBlock));  // differs only in reason
  EXPECT_TRUE(emit(reason::kRouteBlock, "other.exe"));
  EXPECT_TRUE(emit(reason::kRouteBlock, std::nullopt));
  EXPECT_TRUE(emit(reason::kRouteBlock, std::nullopt, GamePolicyDecision::Drop));
  EXPECT_TRUE(emit(reason::kRouteBlock, std::nullopt, GamePolicyDecision::Drop, 50003));
  EXPECT_FALSE(emit(reason::kRouteBlock, std::nullopt, GamePolicyDecision::Drop, 50003));
  EXPECT_EQ(lines.size(), 6u);
}

TEST_F(DecisionLog, ForgetsOnlyLinesThatMayPrintAgain) {
  // The index serves as the port, which makes every key distinct as long as kPruneAt fits the
  // 16-bit range. Reaching the threshold removes nothing yet.
  for (std::size_t i = 0; i < GamePolicyLog::kPruneAt; ++i) {
    EXPECT_TRUE(emit(reason::kRouteBlock, std::nullopt, GamePolicyDecision::Drop, static_cast<std::uint16_t>(i)));
  }
  EXPECT_EQ(log.remembered(), GamePolicyLog::kPruneAt);
  // At 10 s the remembered lines no longer hold anything back, so dropping them cannot change what
  // prints. The next line triggers that and is the only one left; port 7 then prints again, as it
  // would have anyway.
  clock.advance(10s);
  EXPECT_TRUE(emit(reason::kMarathonProfile));  // a recent line, remembered from now
  EXPECT_EQ(log.remembered(), 1u);              // the old ones could all print again
  EXPECT_FALSE(emit(reason::kMarathonProfile));
  EXPECT_TRUE(emit(reason::kRouteBlock, std::nullopt, GamePolicyDecision::Drop, 7));
}

// The threshold starts a cleanup but is not a cap. At 9 s the old lines still hold back repeats,
// so none is dropped and the total rises to kPruneAt + 1. Forgetting port 7 here would let it
// print a second time too early.
TEST_F(DecisionLog, RecentLinesSurviveThePrune) {
  for (std::size_t i = 0; i < GamePolicyLog::kPruneAt; ++i) {
    emit(reason::kRouteBlock, std::nullopt, GamePolicyDecision::Drop, static_cast<std::uint16_t>(i));
  }
  clock.advance(9s);
  EXPECT_TRUE(emit(reason::kMarathonProfile));
  EXPECT_EQ(log.remembered(), GamePolicyLog::kPruneAt + 1);
  EXPECT_FALSE(emit(reason::kRouteBlock, std::nullopt, GamePolicyDecision::Drop, 7));
}

// With realtime on, a Marathon server is refused with a reason of its own and raises the counter.
// The second call shows that a matching domain name is treated like the address.
TEST(GamePolicyRefusals, MarathonTargetCountsAndNamesItsReason) {
  velt::testing::CapturedOutput capture;
  GameUdpRefusals refusals{0};
  refuse_legacy_udp_associate(marathon_config(true), v4("35.217.1.1"), 50002, refusals);
  EXPECT_EQ(refusals.load(), 1u);
  EXPECT_EQ(capture.err(),
            "Turboplay UDP unavailable for 35.217.1.1:50002; legacy UDP_ASSOCIATE fallback is forbidden to avoid "
            "high ping (Marathon realtime UDP must not use legacy UDP_ASSOCIATE)\n");
  refuse_legacy_udp_associate(marathon_config(true), name("gsrelay-1.googleusercontent.com"), 30000, refusals);
  EXPECT_EQ(refusals.load(), 2u);
  EXPECT_NE(capture.err().find("gsrelay-1.googleusercontent.com:30000"), std::string::npos);
}

// The first target is the one counted in the previous test, with only the switch turned off. Both
// cases print the plain drop line and leave the counter at zero.
TEST(GamePolicyRefusals, OtherTargetsDropWithoutCounting) {
  velt::testing::CapturedOutput capture;
  GameUdpRefusals refusals{0};
  refuse_legacy_udp_associate(marathon_config(false), v4("35.217.1.1"), 50002, refusals);  // realtime off
  refuse_legacy_udp_associate(marathon_config(true), v4("8.8.8.8"), 50002, refusals);      // not a Marathon server
  EXPECT_EQ(refusals.load(), 0u);
  EXPECT_EQ(capture.err(),
            "tun-udp: drop game UDP target 35.217.1.1:50002; legacy UDP_ASSOCIATE is disabled for game traffic\n"
            "tun-udp: drop game UDP target 8.8.8.8:50002; legacy UDP_ASSOCIATE is disabled for game traffic\n");
}

// Unlike the decision log, this line is not held back: two identical calls give two lines and a
// count of two.
TEST(GamePolicyRefusals, UnavailableLineCountsEveryTime) {
  velt::testing::CapturedOutput capture;
  GameUdpRefusals refusals{0};
  log_turboplay_udp_unavailable(v4("155.133.1.1"), 27015, "native UDP is disabled for Turboplay", refusals);
  log_turboplay_udp_unavailable(v4("155.133.1.1"), 27015, "native UDP is disabled for Turboplay", refusals);
  EXPECT_EQ(refusals.load(), 2u);
  const std::string line =
      "Turboplay UDP unavailable for 155.133.1.1:27015; legacy UDP_ASSOCIATE fallback is forbidden to avoid high "
      "ping (native UDP is disabled for Turboplay)\n";
  EXPECT_EQ(capture.err(), line + line);
}

}  // namespace
}  // namespace velt::client::game
