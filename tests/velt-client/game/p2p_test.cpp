/*
 * Drives the per-peer fallback state machine with a manual clock, so each limit can be tested to
 * the millisecond. The fixture's send() asks on_datagram for a verdict and calls after_native_send
 * only for NativeCounted, while replies are injected through on_native_reply and on_direct_reply.
 * Tests that want a candidate first call relay(), because a peer is classified only while relay
 * activity is recent. Results are read from the verdict, the candidate state, the counters, the
 * recorded callbacks and the captured error output.
 */
#include "velt/client/game/p2p.hpp"

#include <cerrno>
#include <limits>

#include <gtest/gtest.h>

#include "captured_output.hpp"
#include "game_test_support.hpp"
#include "velt_testing.hpp"

namespace velt::client::game {
namespace {

using namespace std::chrono_literals;
using namespace test;
using State = GameP2pCandidateState;

// The id and port repeat the Identity built in make(). This is a plain pointer, so concatenations
// below start from std::string(kHead).
const char* const kHead = "tun-udp: game P2P candidate transition: assoc_id=7, client_local_port=40001, ";

// Owns its bytes, because the callback receives only a span and the tests compare the payload
// after the send is over.
struct Sent {
  asio::ip::udp::endpoint peer;
  base::Bytes payload;
};

// The machine is declared after the clock, settings and recording vectors, so it is destroyed
// before the things its callbacks reach through `this`. Reading capture.err() also empties it,
// which is why several tests call it just to discard earlier lines before the step they check.
struct P2p : ::testing::Test {
  base::ManualClock clock;
  velt::testing::CapturedOutput capture;
  std::vector<std::pair<std::string, std::string>> warnings;
  std::vector<Sent> direct_sends;
  std::optional<TunUdpFlowError> direct_error;  // the next direct sends fail with it
  GameP2pSettings settings;
  std::unique_ptr<GameP2pMachine> machine;
  // The port must stay 40001 to match the Identity in make(), since the expected lines print it
  // both as client_local_port and within src_addr.
  const asio::ip::udp::endpoint app = ep("10.7.0.2", 40001);

  // Replaces the machine, and with it the candidates, counters and relay activity. The clock,
  // recorded warnings and captured output carry over, so a test wanting another policy calls this
  // before relay().
  void make(GameP2pFallbackPolicy policy = GameP2pFallbackPolicy::Balanced) {
    settings.policy = policy;
    machine = std::make_unique<GameP2pMachine>(
        GameP2pMachine::Identity{7, 40001, "192.0.2.10:51000"}, settings, clock,
        [this](const asio::ip::udp::endpoint& peer, base::ByteSpan payload)
            -> asio::awaitable<base::Result<void, TunUdpFlowError>> {
          // Fails before recording, so direct_sends holds only the sends that succeeded.
          if (direct_error) co_return base::err(*direct_error);
          direct_sends.push_back({peer, base::Bytes(payload.begin(), payload.end())});
          co_return base::Result<void, TunUdpFlowError>{};
        },
        [this](std::string_view key, std::string_view message) { warnings.emplace_back(key, message); });
  }
  void SetUp() override { make(); }

  // Feeds one datagram to on_datagram and nothing more: a NativeCounted verdict obtained here must
  // be followed by sent_natively, which send() does by itself. The target and the endpoint are
  // built from the same text, so they agree, and `to` has to be an IPv4 literal.
  GameP2pVerdict datagram(const char* to, std::uint16_t port, const base::Bytes& payload, bool game_flow = false,
                          bool discord = false) {
    const auto target = v4(to);
    GameP2pVerdict verdict = GameP2pVerdict::Drop;
    velt::testing::run_async_test(1, 10s, [&]() -> asio::awaitable<void> {
      verdict = co_await machine->on_datagram(
          GameP2pDatagram{target, port, payload, app, ep(to, port), game_flow, discord});
    });
    return verdict;
  }
  // Completes a NativeCounted verdict. The payload is passed again because under LowPing this step
  // may send a copy of it directly.
  void sent_natively(const char* to, std::uint16_t port, const base::Bytes& payload) {
    velt::testing::run_async_test(1, 10s, [&]() -> asio::awaitable<void> {
      co_await machine->after_native_send(addr(to), port, payload);
    });
  }
  // A datagram as the native flow handles it: asked, then sent and reported
  // when the machine says so.
  GameP2pVerdict send(const char* to = "5.6.7.8", std::uint16_t port = 9000, std::size_t size = 100) {
    const auto payload = filled(size);
    const auto verdict = datagram(to, port, payload);
    // Plain Native means the peer is not tracked, while Drop and SentDirect leave nothing to send
    // natively, so none of them is reported.
    if (verdict == GameP2pVerdict::NativeCounted) sent_natively(to, port, payload);
    return verdict;
  }
  void relay() { EXPECT_EQ(datagram("5.6.7.8", 3478, stun()), GameP2pVerdict::Native); }
  State state(const char* to = "5.6.7.8", std::uint16_t port = 9000) {
    const auto* c = machine->candidate(addr(to), port);
    // A missing candidate fails the test here, so the Pending returned below cannot pass unnoticed
    // as a real state.
    EXPECT_NE(c, nullptr);
    return c ? c->state : State::Pending;
  }
  // Counts callback invocations for a key. The recorder keeps them all, so repeats are visible
  // even where a production sink would throttle them.
  std::size_t warned(std::string_view key) const {
    std::size_t n = 0;
    for (const auto& w : warnings) n += w.first == key;
    return n;
  }
};

TEST(GameP2pNoReply, Table) {
  const auto t0 = base::Clock::TimePoint(100s);
  struct Row {
    State state;
    std::uint32_t packets;
    base::Clock::TimePoint first;
    base::Clock::TimePoint now;
    bool expired;
  };
  // Both limits are inclusive and both must hold: 3 packets at 2500 ms expire, 2 packets or 2499
  // ms do not. A clock behind the first send counts as no elapsed time, and a candidate that has
  // left Pending does not expire here.
  const std::vector<Row> rows = {
      {State::Pending, 3, t0, t0 + 2500ms, true},       {State::Pending, 2, t0, t0 + 2500ms, false},
      {State::Pending, 3, t0, t0 + 2499ms, false},      {State::Pending, 9, t0 + 1s, t0, false},
      {State::NativeNoReply, 3, t0, t0 + 10s, false},   {State::NativeOk, 3, t0, t0 + 10s, false},
      {State::Pending, 3, t0, t0 + 1h, true},
  };
  for (const auto& r : rows) {
    GameP2pCandidate c;
    c.state = r.state;
    c.native_packets = r.packets;
    c.first_send = r.first;
    EXPECT_EQ(no_reply_expired(c, 3, 2500ms, r.now), r.expired);
  }
  GameP2pCandidate zero;
  zero.first_send = t0 + 1s;  // in the future: no time has passed
  // Elapsed time is clamped at zero: the raw difference of -1 s would fail even a 0 ms timeout,
  // whereas the clamped 0 meets it and still misses 1 ms.
  EXPECT_TRUE(no_reply_expired(zero, 0, 0ms, t0));
  EXPECT_FALSE(no_reply_expired(zero, 0, 1ms, t0));
}

TEST_F(P2p, WithoutRelayTrafficNothingIsClassified) {
  EXPECT_EQ(send(), GameP2pVerdict::Native);
  EXPECT_EQ(machine->candidate(addr("5.6.7.8"), 9000), nullptr);
  EXPECT_EQ(machine->counters().not_classified, 1u);
  EXPECT_EQ(machine->counters().classified, 0u);
  ASSERT_EQ(warned("game_p2p_flow_candidate_decision"), 1u);
  EXPECT_EQ(warnings.back().second,
            "tun-udp: game P2P candidate decision: assoc_id=7, src_addr=10.7.0.2:40001, target=5.6.7.8:9000, "
            "payload_len=100, recent_activity=false, classified_as_game_p2p=false");
  // 300 bytes lies outside the 48-256 range and port 9000 does not make up for it, so the datagram
  // is not even counted as not_classified.
  EXPECT_EQ(send("5.6.7.8", 9000, 300), GameP2pVerdict::Native);  // not a game packet either
  EXPECT_EQ(machine->counters().not_classified, 1u);
  EXPECT_EQ(capture.err(), "");  // no announcement without relay or classification
}

// The diagnostics line is printed once per machine, while the counter and the activity warning
// repeat with each relay datagram.
TEST_F(P2p, RelayActivityIsCountedAndAnnouncedOnce) {
  relay();
  relay();
  EXPECT_EQ(machine->counters().relay_activity, 2u);
  EXPECT_EQ(capture.err(),
            "tun-udp: GameP2P flow diagnostics enabled: assoc_id=7, client_local_port=40001, "
            "game_p2p_fallback_policy=balanced, recent_activity_scope=same_src_addr\n");
  ASSERT_EQ(warned("game_p2p_flow_relay_activity"), 2u);
  EXPECT_EQ(warnings.front().second,
            "tun-udp: game P2P TURN/STUN activity: assoc_id=7, src_addr=10.7.0.2:40001, target=5.6.7.8:3478, "
            "payload_len=20, recent_activity_scope=same_src_addr");
}

TEST_F(P2p, ClassifiedPeersBecomeCandidates) {
  relay();
  capture.err();
  EXPECT_EQ(send(), GameP2pVerdict::NativeCounted);
  EXPECT_EQ(state(), State::Pending);
  EXPECT_EQ(machine->candidate(addr("5.6.7.8"), 9000)->native_packets, 1u);
  EXPECT_EQ(machine->counters().classified, 1u);
  EXPECT_EQ(warnings.back().second,
            "tun-udp: game P2P candidate decision: assoc_id=7, src_addr=10.7.0.2:40001, target=5.6.7.8:9000, "
            "payload_len=100, recent_activity=true, classified_as_game_p2p=true");
  // Any length to a game port, a STUN message, or 48-256 bytes.
  EXPECT_EQ(send("5.6.7.9", 7777, 1000), GameP2pVerdict::NativeCounted);
  // One byte outside either end of the range. Port 7777 on this address already has a candidate,
  // so the null lookup for 9001 also shows that candidates are kept per address and port.
  EXPECT_EQ(send("5.6.7.9", 9001, 47), GameP2pVerdict::Native);
  EXPECT_EQ(send("5.6.7.9", 9001, 257), GameP2pVerdict::Native);
  EXPECT_EQ(machine->candidate(addr("5.6.7.9"), 9001), nullptr);
}

TEST_F(P2p, PrivateAndFakePeersAreNeverClassified) {
  relay();
  EXPECT_EQ(send("192.168.1.9"), GameP2pVerdict::Native);
  EXPECT_EQ(send("198.18.0.5"), GameP2pVerdict::Native);
  EXPECT_EQ(send("10.0.0.1", 7777), GameP2pVerdict::Native);
  EXPECT_EQ(machine->counters().classified, 0u);
  EXPECT_EQ(machine->candidate(addr("192.168.1.9"), 9000), nullptr);
  EXPECT_EQ(machine->candidate(addr("198.18.0.5"), 9000), nullptr);
}

// A datagram already owned by a game or Discord flow still raises `classified`, but its verdict is
// plain Native and no reply tracking starts for it.
TEST_F(P2p, GameAndDiscordFlowsCountButMakeNoCandidates) {
  relay();
  EXPECT_EQ(datagram("5.6.7.8", 9000, filled(100), true, false), GameP2pVerdict::Native);
  EXPECT_EQ(datagram("5.6.7.8", 9000, filled(100), false, true), GameP2pVerdict::Native);
  EXPECT_EQ(machine->counters().classified, 2u);
  EXPECT_EQ(machine->candidate(addr("5.6.7.8"), 9000), nullptr);
}

TEST_F(P2p, RelayActivityIsRecentForTheSuppressionTtl) {
  relay();
  clock.advance(60s);
  EXPECT_EQ(send(), GameP2pVerdict::NativeCounted);  // exactly the TTL: still recent
  clock.advance(1ms);
  EXPECT_EQ(send("5.6.7.9"), GameP2pVerdict::Native);
  EXPECT_EQ(machine->counters().classified, 1u);
  machine->note_relay_activity();  // the flow's own sighting counts as activity, without a count
  EXPECT_EQ(send("5.6.7.9"), GameP2pVerdict::NativeCounted);
  EXPECT_EQ(machine->counters().relay_activity, 1u);
}

// The sends fall at 0, 1 and 2.5 s. The third still leaves natively and keeps its NativeCounted
// verdict; the limits are met with it included, so the state moves through NativeNoReply to
// SuppressedToForceTurn, with one line for each step.
TEST_F(P2p, BalancedSuppressesRightAfterTheSendThatMeetsBothLimits) {
  relay();
  capture.err();
  EXPECT_EQ(send(), GameP2pVerdict::NativeCounted);
  clock.advance(1s);
  EXPECT_EQ(send(), GameP2pVerdict::NativeCounted);
  clock.advance(1500ms);
  EXPECT_EQ(send(), GameP2pVerdict::NativeCounted);  // third send, 2.5 s after the first
  EXPECT_EQ(state(), State::SuppressedToForceTurn);
  EXPECT_EQ(machine->counters().native_no_reply, 1u);
  EXPECT_EQ(machine->counters().suppressed, 1u);
  EXPECT_EQ(capture.err(), std::string(kHead) +
                               "target=5.6.7.8:9000, state=NativeNoReply, native_packets=3, elapsed_ms=2500\n" +
                               kHead +
                               "target=5.6.7.8:9000, state=SuppressedToForceTurn, native_packets=3, elapsed_ms=2500\n");

  // Dropped with the throttled warning for the TTL...
  clock.advance(59s);
  relay();  // keeps the relay activity recent
  EXPECT_EQ(send(), GameP2pVerdict::Drop);
  ASSERT_EQ(warned("game_p2p_candidate_suppressed"), 1u);
  EXPECT_EQ(warnings.back().second,
            "tun-udp: game P2P candidate suppressed to force TURN: assoc_id=7, client_local_port=40001, "
            "target=5.6.7.8:9000, packets=3, elapsed_ms=61500");
  // Exactly 60 s after the suppression, which is already over at its TTL, unlike relay activity,
  // which still counts at that age. The count restarts at 1.
  clock.advance(1s);
  // ...then the next datagram resets the candidate and goes natively.
  EXPECT_EQ(send(), GameP2pVerdict::NativeCounted);
  EXPECT_EQ(state(), State::Pending);
  EXPECT_EQ(machine->candidate(addr("5.6.7.8"), 9000)->native_packets, 1u);
  EXPECT_TRUE(direct_sends.empty());
}

// The other way into suppression: three sends at time 0 meet the packet limit only. After 2.5 s
// the fourth datagram finds both limits met before it is sent, so it is dropped instead of going
// out natively first.
TEST_F(P2p, BalancedDropsTheDatagramThatFindsTheLimitsMet) {
  relay();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send(), GameP2pVerdict::NativeCounted);
  EXPECT_EQ(state(), State::Pending);  // 3 packets, but no time has passed
  clock.advance(2500ms);
  EXPECT_EQ(send(), GameP2pVerdict::Drop);
  EXPECT_EQ(state(), State::SuppressedToForceTurn);
  EXPECT_EQ(machine->counters().native_no_reply, 1u);
  EXPECT_EQ(machine->counters().suppressed, 1u);
}

// Has the same setup as the previous test with 3 s instead of 2.5 s, and also checks that this
// policy makes no direct send.
TEST_F(P2p, PrivacySuppressesLikeBalanced) {
  make(GameP2pFallbackPolicy::Privacy);
  relay();
  for (int i = 0; i < 3; ++i) send();
  clock.advance(3s);
  EXPECT_EQ(send(), GameP2pVerdict::Drop);
  EXPECT_EQ(state(), State::SuppressedToForceTurn);
  EXPECT_TRUE(direct_sends.empty());
}

// 30 s is far beyond the 2.5 s timeout, yet two packets do not expire; a quiet peer is not given
// up on until enough datagrams went unanswered.
TEST_F(P2p, FewerPacketsThanTheLimitNeverExpire) {
  relay();
  send();
  send();
  clock.advance(30s);
  relay();
  EXPECT_EQ(send(), GameP2pVerdict::NativeCounted);  // the third: now both limits hold
  EXPECT_EQ(state(), State::SuppressedToForceTurn);
}

TEST_F(P2p, NativeReplyMakesTheCandidateNativeOkForGood) {
  relay();
  send();
  capture.err();
  machine->on_native_reply(addr("5.6.7.8"), 9000);
  EXPECT_EQ(state(), State::NativeOk);
  EXPECT_EQ(machine->counters().native_ok, 1u);
  EXPECT_EQ(capture.err(),
            std::string(kHead) + "target=5.6.7.8:9000, state=NativeOk, native_socket_local=192.0.2.10:51000\n");
  // Brings the total to six sends, and the later one comes 10 s on. Both limits are well exceeded,
  // so only the NativeOk state keeps the candidate from expiring.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send(), GameP2pVerdict::NativeCounted);
  clock.advance(10s);
  EXPECT_EQ(send(), GameP2pVerdict::NativeCounted);
  EXPECT_EQ(state(), State::NativeOk);
  // A repeated reply neither counts nor logs again, and a reply from an unknown peer is ignored.
  machine->on_native_reply(addr("5.6.7.8"), 9000);
  machine->on_native_reply(addr("9.9.9.9"), 9000);  // no candidate
  EXPECT_EQ(machine->counters().native_ok, 1u);
  EXPECT_EQ(capture.err(), "");
}

// SentDirect tells the caller that the datagram has already left through the direct callback, so
// it must not also be sent natively. The fourth datagram starts the probe, and the native count
// stays at 3.
TEST_F(P2p, LowPingProbesTheTriggeringDatagramDirectly) {
  make(GameP2pFallbackPolicy::LowPing);
  relay();
  for (int i = 0; i < 3; ++i) send();
  clock.advance(2500ms);
  capture.err();
  const auto payload = filled(120, 0x33);
  EXPECT_EQ(datagram("5.6.7.8", 9000, payload), GameP2pVerdict::SentDirect);
  ASSERT_EQ(direct_sends.size(), 1u);
  EXPECT_EQ(direct_sends[0].peer, ep("5.6.7.8", 9000));
  EXPECT_EQ(direct_sends[0].payload, payload);
  EXPECT_EQ(state(), State::DirectProbing);
  EXPECT_EQ(machine->counters().direct_attempted, 1u);
  EXPECT_EQ(capture.err(), std::string(kHead) +
                               "target=5.6.7.8:9000, state=NativeNoReply, native_packets=3, elapsed_ms=2500\n" +
                               kHead + "target=5.6.7.8:9000, state=DirectProbing, native_packets=3, direct_packets=1\n");
  // One reply settles the probe. The five sends after it pass 3 packets and 2.5 s without
  // suppression, and direct_attempted ends at 1 + 5 = 6.
  machine->on_direct_reply(addr("5.6.7.8"), 9000);
  EXPECT_EQ(state(), State::DirectOk);
  EXPECT_EQ(machine->counters().direct_ok, 1u);
  EXPECT_EQ(capture.err(), std::string(kHead) + "target=5.6.7.8:9000, state=DirectOk\n");
  // An answering direct path keeps its state, however long it runs.
  for (int i = 0; i < 5; ++i) {
    clock.advance(1s);
    EXPECT_EQ(send(), GameP2pVerdict::SentDirect);
  }
  EXPECT_EQ(state(), State::DirectOk);
  EXPECT_EQ(machine->counters().direct_attempted, 6u);
  EXPECT_EQ(machine->counters().suppressed, 0u);
}

// Here the third native send meets the limits, so the verdict is already NativeCounted when the
// probe starts. The payload given to after_native_send is sent directly as well, which lets the
// probe begin without waiting for another datagram.
TEST_F(P2p, LowPingSendsACopyAfterTheNativeSendThatMeetsTheLimits) {
  make(GameP2pFallbackPolicy::LowPing);
  relay();
  send();
  send();
  clock.advance(2500ms);
  const auto payload = filled(64, 0x44);
  EXPECT_EQ(datagram("5.6.7.8", 9000, payload), GameP2pVerdict::NativeCounted);
  sent_natively("5.6.7.8", 9000, payload);
  ASSERT_EQ(direct_sends.size(), 1u);  // the datagram went both ways once
  EXPECT_EQ(direct_sends[0].payload, payload);
  EXPECT_EQ(state(), State::DirectProbing);
  EXPECT_EQ(machine->counters().native_no_reply, 1u);
  EXPECT_EQ(machine->counters().direct_attempted, 1u);
}

// The direct path gets the same allowance as the native one, 3 packets and 2.5 s, counted from its
// own first send at 2.5 s. The third direct datagram goes out at 5 s and suppression follows, so
// the drop starts with the one after it.
TEST_F(P2p, LowPingGivesUpOnASilentDirectPath) {
  make(GameP2pFallbackPolicy::LowPing);
  relay();
  for (int i = 0; i < 3; ++i) send();
  clock.advance(2500ms);
  EXPECT_EQ(send(), GameP2pVerdict::SentDirect);  // direct packet 1, direct start
  EXPECT_EQ(send(), GameP2pVerdict::SentDirect);  // 2
  clock.advance(2500ms);
  capture.err();
  EXPECT_EQ(send(), GameP2pVerdict::SentDirect);  // 3, and 2.5 s since the direct start
  EXPECT_EQ(state(), State::SuppressedToForceTurn);
  EXPECT_EQ(machine->counters().suppressed, 1u);
  EXPECT_EQ(capture.err(), std::string(kHead) +
                               "target=5.6.7.8:9000, state=DirectProbing, native_packets=3, direct_packets=3\n" +
                               kHead + "target=5.6.7.8:9000, state=SuppressedToForceTurn, direct_packets=3\n");
  EXPECT_EQ(send(), GameP2pVerdict::Drop);
  machine->on_direct_reply(addr("5.6.7.8"), 9000);  // too late: only a probing candidate takes it
  EXPECT_EQ(state(), State::SuppressedToForceTurn);
  EXPECT_EQ(machine->counters().direct_ok, 0u);
}

TEST_F(P2p, FailedDirectSendSuppresses) {
  make(GameP2pFallbackPolicy::LowPing);
  relay();
  for (int i = 0; i < 3; ++i) send();
  clock.advance(2500ms);
  // The error stays set until it is cleared, so later direct sends would fail too.
  direct_error = TunUdpFlowError::no_gateway();
  capture.err();
  // This datagram was meant only for the direct path, so when that send fails it has gone nowhere
  // and the verdict is Drop. One failure is enough; there is no retry and no return to native
  // sending.
  EXPECT_EQ(send(), GameP2pVerdict::Drop);
  EXPECT_EQ(state(), State::SuppressedToForceTurn);
  EXPECT_EQ(machine->counters().direct_failed, 1u);
  EXPECT_EQ(machine->counters().suppressed, 1u);
  // Searched rather than compared whole, as other lines may be printed by the same step. The
  // parentheses hold the text of the error.
  const std::string err = capture.err();
  EXPECT_NE(err.find("tun-udp: game P2P direct fallback failed; suppressing to force TURN: assoc_id=7, "
                     "client_local_port=40001, target=5.6.7.8:9000 (direct UDP public egress requires a physical "
                     "gateway)\n"),
            std::string::npos)
      << err;
}

TEST_F(P2p, FailedCopyAfterANativeSendSuppresses) {
  make(GameP2pFallbackPolicy::LowPing);
  relay();
  send();
  send();
  clock.advance(2500ms);
  direct_error = TunUdpFlowError::socket(base::IoError::from_os(ENETUNREACH));
  // The native send had already been granted, so the failed copy changes only the state, not the
  // verdict.
  EXPECT_EQ(send(), GameP2pVerdict::NativeCounted);
  EXPECT_EQ(state(), State::SuppressedToForceTurn);
  EXPECT_EQ(machine->counters().direct_failed, 1u);
}

// A summary needs 15 s since the last one printed and a change in the counters. The quiet tick at
// 15 s does not restart the interval, otherwise the tick at 20 s would find only 5 s gone.
TEST_F(P2p, SummaryOnlyWhenDueAndChanged) {
  machine->on_summary_tick();
  clock.advance(15s);
  machine->on_summary_tick();
  EXPECT_EQ(capture.err(), "");  // counters never moved
  relay();
  send();
  capture.err();
  clock.advance(5s);  // 20 s since the start, 20 s since the last summary
  machine->on_summary_tick();
  EXPECT_EQ(capture.err(),
            "tun-udp: GameP2P summary: assoc_id=7, client_local_port=40001, age_secs=20, relay_activity=1, "
            "classified=1, not_classified=0, native_ok=0, native_no_reply=0, direct_attempted=0, direct_ok=0, "
            "suppressed=0, direct_failed=0\n");
  send();  // the counters change at once...
  clock.advance(14s);
  machine->on_summary_tick();
  EXPECT_EQ(capture.err(), "");  // ...but the last summary is only 14 s old
  // 35 s after the start and 15 s after the summary printed at 20 s, so the send held back by the
  // previous tick is reported now.
  clock.advance(1s);
  machine->on_summary_tick();
  EXPECT_NE(capture.err().find("age_secs=35, relay_activity=1, classified=2,"), std::string::npos);
  clock.advance(15s);
  machine->on_summary_tick();
  EXPECT_EQ(capture.err(), "");  // nothing changed since
}

TEST(GameP2pCounters, SumSaturates) {
  GameP2pCounters c;
  c.relay_activity = std::numeric_limits<std::uint64_t>::max() - 1;
  c.direct_failed = 5;
  // Wrapping addition would give 3 here, which could make changed counters look like a small or
  // familiar total.
  EXPECT_EQ(c.sum(), std::numeric_limits<std::uint64_t>::max());
  // Distinct values in all nine fields: leaving one out of the sum would give less than 45.
  c = GameP2pCounters{1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(c.sum(), 45u);
}

TEST(GameP2pStates, Names) {
  EXPECT_EQ(candidate_state_name(State::NativeOk), "NativeOk");
  EXPECT_EQ(candidate_state_name(State::NativeNoReply), "NativeNoReply");
  EXPECT_EQ(candidate_state_name(State::DirectProbing), "DirectProbing");
  EXPECT_EQ(candidate_state_name(State::DirectOk), "DirectOk");
  EXPECT_EQ(candidate_state_name(State::SuppressedToForceTurn), "SuppressedToForceTurn");
  // Pins the numeric value too, so adding or moving a state before this one fails the test.
  EXPECT_EQ(static_cast<int>(State::SuppressedToForceTurn), 5);
}

// The values differ from the 3 packets, 2500 ms and 60 s the other tests rely on, so a setting
// that was not copied would show.
TEST(GameP2pSettingsFrom, ReadsTheConfiguration) {
  RuntimeConfig c;
  c.game_p2p_fallback_policy = GameP2pFallbackPolicy::LowPing;
  c.game_p2p_no_reply_packets = 5;
  c.game_p2p_no_reply_timeout = 100ms;
  c.game_p2p_suppress_ttl = 7s;
  const auto s = GameP2pSettings::from(c);
  EXPECT_EQ(s.policy, GameP2pFallbackPolicy::LowPing);
  EXPECT_EQ(s.no_reply_packets, 5u);
  EXPECT_EQ(s.no_reply_timeout, 100ms);
  EXPECT_EQ(s.suppress_ttl, 7s);
}

}  // namespace
}  // namespace velt::client::game
