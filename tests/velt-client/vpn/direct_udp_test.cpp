// Direct UDP sockets and host-route leases with a recording command runner
// and a manual clock: which targets need a route, one install per
// destination while its lease lives, arming and expiry, the socket's port,
// name resolution, the peer map, and the refusals of the direct sends.

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "../../velt-tun/scripted_runner.hpp"
#include "captured_output.hpp"
#include "native_flow_fixture.hpp"
#include "velt/client/game/udp_verdict.hpp"
#include "velt/client/upstream/server_addr.hpp"
#include "velt/platform/system_commands.hpp"
#include "velt_testing.hpp"
#include "vpn/direct_udp.hpp"
#include "vpn/direct_udp_flow.hpp"

namespace velt::client {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using tun::testing::ScriptedRunner;
using velt::testing::yield_until;

const asio::ip::address_v4 kGateway = asio::ip::make_address_v4("192.0.2.1");

udp::endpoint ep(const char* a, std::uint16_t port) { return udp::endpoint(asio::ip::make_address(a), port); }

// Counts recorded commands that contain the word, each at most once. Callers put a space on both
// sides, as in " add ", so that only a whole argument matches.
std::size_t count_lines(const ScriptedRunner& runner, std::string_view word) {
  std::size_t n = 0;
  for (const auto& line : runner.lines()) n += line.find(word) != std::string::npos;
  return n;
}

// The lease a request got, or null.
asio::awaitable<std::shared_ptr<DirectRouteLease>> lease_for(DirectRouteLeaseTable& table, asio::any_io_executor ex,
                                                             udp::endpoint target) {
  // The result has two layers: an error, or an optional that is empty when the target needs no
  // route. Both cases become null here, so a test that must tell them apart calls prepare itself.
  auto got = co_await table.prepare(ex, target, kGateway);
  if (!got.ok() || !*got) co_return nullptr;
  co_return **got;
}

// The table is built from the runner, the clock and the pool's executor, so it has to be declared
// after them. The pool has a single thread, so two route commands of one test cannot overlap on
// it.
struct LeaseFixture : ::testing::Test {
  ScriptedRunner runner;
  base::ManualClock clock;
  asio::thread_pool blocking{1};
  DirectRouteLeaseTable table{tun::RouteSystem{runner, platform::windows_commands()}, clock, blocking.get_executor(),
                              game::game_traffic_classifiers()};
  // The join runs before any member is destroyed, so a route command still on the blocking thread
  // finishes while the runner and the table exist.
  ~LeaseFixture() override { blocking.join(); }

  bool run(std::function<asio::awaitable<void>()> body) { return velt::testing::run_async_test(2, 60s, body); }
};

TEST_F(LeaseFixture, WhichTargetsNeedARoute) {
  struct Row {
    const char* target;
    bool gateway;
    std::string error;  // empty: success
    std::string destination;  // empty: no lease
  };
  const std::vector<Row> rows = {
      {"192.168.1.20", false, "", ""},
      {"10.1.2.3", false, "", ""},
      {"172.31.0.1", false, "", ""},
      {"169.254.1.1", false, "", ""},
      {"127.0.0.1", false, "", ""},
      {"239.1.1.1", false, "", ""},
      {"255.255.255.255", false, "", ""},
      {"100.64.1.1", false, "direct UDP public egress requires a physical gateway", ""},
      {"0.0.0.0", false, "direct UDP public egress requires a physical gateway", ""},
      {"2001:db8::1", true, "direct UDP egress supports IPv4 targets only", ""},
      {"155.133.230.10", true, "", "155.133.0.0/16"},
      {"162.254.193.1", true, "", "162.254.192.0/21"},
      {"203.0.113.9", true, "", "203.0.113.9/32"},
      {"100.64.1.1", true, "", "100.64.1.1/32"},
  };
  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const auto& r : rows) {
      auto got = co_await table.prepare(ex, ep(r.target, 3074),
                                        r.gateway ? std::optional(kGateway) : std::nullopt);
      if (!r.error.empty()) {
        EXPECT_FALSE(got.ok()) << r.target;
        // The ASSERT macros leave with a plain return, which a coroutine does not allow, so a
        // failed expectation is followed by its own check before the result is used.
        if (!got.ok()) {
          EXPECT_EQ(got.error().display(), r.error) << r.target;
        }
        continue;
      }
      EXPECT_TRUE(got.ok()) << r.target;
      if (!got.ok()) continue;
      EXPECT_EQ(got->has_value(), !r.destination.empty()) << r.target;
      if (*got) {
        EXPECT_EQ((**got)->destination(), r.destination);
        EXPECT_EQ((**got)->gateway(), "192.0.2.1");
      }
    }
    // The routes are still armed; nothing left to wait for in this test.
    clock.advance(121s);
    // Four rows name a destination and the four differ, so four routes are added and four removed.
    // 121 s is one second past the 120 s a route stays after its last arming.
    std::function<bool()> removed = [&] { return count_lines(runner, " delete ") == 4; };
    EXPECT_TRUE(co_await yield_until(removed));
  }));
  EXPECT_EQ(count_lines(runner, " add "), 4u);
}

TEST_F(LeaseFixture, ASecondTargetInTheBlockReArmsTheSameLease) {
  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      auto a = co_await table.prepare(ex, ep("155.133.230.10", 27015), kGateway);
      auto b = co_await table.prepare(ex, ep("155.133.1.1", 27016), kGateway);
      EXPECT_TRUE(a.ok() && b.ok() && *a && *b);
      if (a.ok() && b.ok() && *a && *b) {
        EXPECT_EQ(a->value(), b->value());
      }
      EXPECT_EQ(count_lines(runner, " add "), 1u);
    }
    // The references a and b ended with the block above, so the test itself keeps no lease alive
    // when the removal falls due.
    clock.advance(121s);
    std::function<bool()> removed = [&] { return count_lines(runner, " delete ") == 1; };
    // Advancing the clock only makes the expiry due; the delete command runs later on another
    // thread, so the test yields until it has been recorded.
    EXPECT_TRUE(co_await yield_until(removed));
  }));
}

TEST_F(LeaseFixture, AFailedInstallStoresNothingAndTheNextRequestTriesAgain) {
  runner.script([](const platform::Command&, std::size_t call) -> tun::testing::Reply {
    // Only the first command fails. The empty reply leaves later commands to the runner, and the
    // second install succeeds.
    if (call == 0) return tun::testing::exits(1, "The requested operation requires elevation.");
    return std::nullopt;
  });
  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await table.prepare(ex, ep("203.0.113.9", 3074), kGateway);
    EXPECT_FALSE(first.ok());
    // An entry left behind by the failure would hand the next request a route that was never
    // installed.
    EXPECT_EQ(table.live_entries(), 0u);
    {
      auto second = co_await table.prepare(ex, ep("203.0.113.9", 3074), kGateway);
      EXPECT_TRUE(second.ok() && *second);
    }
    clock.advance(121s);
    std::function<bool()> removed = [&] { return count_lines(runner, " delete ") == 1; };
    EXPECT_TRUE(co_await yield_until(removed));
  }));
  // The failed install counts as an add too, but it left no route, so two adds go with a single
  // delete.
  EXPECT_EQ(count_lines(runner, " add "), 2u);
}

TEST_F(LeaseFixture, TwoConcurrentRequestsInstallOnce) {
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> installs_started{0};
  runner.script([&](const platform::Command& c, std::size_t) -> tun::testing::Reply {
    if (c.joined().find(" add ") != std::string::npos) {
      installs_started.fetch_add(1);
      // This blocks the pool's only thread and not the coroutines, so the second request can still
      // reach the table while the install is held.
      go.wait();  // the install is slow: the second request arrives meanwhile
    }
    return std::nullopt;
  });
  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto one = velt::testing::spawn(ex, lease_for(table, ex, ep("203.0.113.9", 3074)));
    std::function<bool()> installing = [&] { return installs_started.load() == 1; };
    EXPECT_TRUE(co_await yield_until(installing));
    // Whether this request reaches the table before or after the release, it must end up with the
    // first one's lease and add no install.
    auto two = velt::testing::spawn(ex, lease_for(table, ex, ep("203.0.113.9", 3074)));
    release.set_value();
    {
      auto a = co_await one.join();
      auto b = co_await two.join();
      EXPECT_TRUE(a && b);
      EXPECT_EQ(a, b);
    }
    clock.advance(121s);
    std::function<bool()> removed = [&] { return count_lines(runner, " delete ") == 1; };
    EXPECT_TRUE(co_await yield_until(removed));
  }));
  EXPECT_EQ(installs_started.load(), 1);
}

// The first arming sets the deadline to 120 s and the one at 100 s moves it to 220 s. The test
// walks the clock up to both times and checks on either side of the second.
TEST_F(LeaseFixture, ArmedAtZeroAndAtHundredSecondsIsRemovedAtTwoHundredTwenty) {
  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto t0 = clock.now();
    {
      auto lease = co_await table.prepare(ex, ep("203.0.113.9", 3074), kGateway);
      EXPECT_TRUE(lease.ok() && *lease);
    }
    // The expiry task has to be asleep on the clock before time moves; otherwise the advance could
    // pass before its alarm was set.
    std::function<bool()> one_task = [&] { return clock.pending_alarms() == 1; };
    EXPECT_TRUE(co_await yield_until(one_task));
    clock.advance(100s);
    {
      auto lease = co_await table.prepare(ex, ep("203.0.113.9", 3074), kGateway);
      EXPECT_TRUE(lease.ok() && *lease);
      if (lease.ok() && *lease) {
        // The new deadline counts from the second arming, 100 + 120 = 220 s, and is not added to
        // the old one, which would give 240 s.
        EXPECT_EQ((**lease)->deadline(), t0 + 220s);
      }
    }
    // Still one expiry task: the arming moved its deadline.
    EXPECT_EQ(clock.pending_alarms(), 1u);
    // At 120 s the task finds the deadline moved and sleeps again.
    clock.advance(20s);
    EXPECT_TRUE(co_await yield_until(one_task));
    EXPECT_EQ(count_lines(runner, " delete "), 0u);
    // 100 + 20 + 99 makes 219 s, one second short of the deadline, so the route must still stand.
    clock.advance(99s);  // 219 s
    EXPECT_TRUE(co_await yield_until(one_task));
    EXPECT_EQ(count_lines(runner, " delete "), 0u);
    clock.advance(1s);  // 220 s
    std::function<bool()> removed = [&] { return count_lines(runner, " delete ") == 1; };
    EXPECT_TRUE(co_await yield_until(removed));
    // The table's entry goes along with the route, so a later request would install afresh.
    EXPECT_EQ(table.live_entries(), 0u);
  }));
  EXPECT_EQ(count_lines(runner, " add "), 1u);
}

// A flow arms its lease on every datagram: however often, the lease has
// one expiry task, and the route goes 120 s after the last arming.
TEST_F(LeaseFixture, OneExpiryTaskHoweverOftenTheLeaseIsArmed) {
  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto lease = co_await lease_for(table, ex, ep("203.0.113.9", 3074));
    EXPECT_TRUE(lease);
    if (!lease) co_return;
    // The clock stands still here, so these armings leave the deadline at 120 s. A task started by
    // each of them would show up below as extra alarms and extra references.
    for (int i = 0; i < 1920; ++i) arm_direct_route_lease(ex, clock, lease, clock.now());
    std::function<bool()> one_task = [&] { return clock.pending_alarms() == 1; };
    EXPECT_TRUE(co_await yield_until(one_task));
    // The table adds no counted reference of its own, so the lease lives only as long as its users
    // and its expiry task.
    EXPECT_EQ(lease.use_count(), 2) << "the flow's reference and the one expiry task's";
    lease.reset();
    clock.advance(60s);
    // A request at 60 s re-arms it to 180 s.
    EXPECT_TRUE(co_await lease_for(table, ex, ep("203.0.113.9", 3074)));
    EXPECT_TRUE(co_await yield_until(one_task));
    // 60 + 119 makes 179 s, one second before the moved deadline. On the way the task has passed
    // its first deadline of 120 s and gone back to sleep.
    clock.advance(119s);
    EXPECT_TRUE(co_await yield_until(one_task));
    EXPECT_EQ(count_lines(runner, " delete "), 0u);
    clock.advance(1s);
    std::function<bool()> removed = [&] { return count_lines(runner, " delete ") == 1; };
    EXPECT_TRUE(co_await yield_until(removed));
    // With the route removed the task has ended and left no alarm that could touch the next lease.
    EXPECT_EQ(clock.pending_alarms(), 0u);
    // A later request starts over with a new route and a new task.
    auto again = co_await lease_for(table, ex, ep("203.0.113.9", 3074));
    EXPECT_TRUE(again);
    EXPECT_TRUE(co_await yield_until(one_task));
    again.reset();
    clock.advance(121s);
    std::function<bool()> removed_again = [&] { return count_lines(runner, " delete ") == 2; };
    EXPECT_TRUE(co_await yield_until(removed_again));
  }));
  EXPECT_EQ(count_lines(runner, " add "), 2u);
}

// The table is never locked across an install: a slow install of one route
// holds up no request for another.
TEST(LeaseTable, ASlowInstallHoldsUpNoOtherDestination) {
  ScriptedRunner runner;
  base::ManualClock clock;
  // Two threads are needed: the slow install occupies one, and with a single thread the other
  // install could not run however the table behaved.
  asio::thread_pool workers{2};
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> slow_started{0};
  runner.script([&](const platform::Command& c, std::size_t) -> tun::testing::Reply {
    // The trailing space ends the address, so the gate holds this destination alone and the other
    // install passes.
    if (c.joined().find(" add 203.0.113.9 ") != std::string::npos) {
      slow_started.fetch_add(1);
      go.wait();
    }
    return std::nullopt;
  });
  DirectRouteLeaseTable table{tun::RouteSystem{runner, platform::windows_commands()}, clock, workers.get_executor(),
                              game::game_traffic_classifiers()};
  EXPECT_TRUE(velt::testing::run_async_test(2, 60s, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto slow = velt::testing::spawn(ex, lease_for(table, ex, ep("203.0.113.9", 3074)));
    std::function<bool()> installing = [&] { return slow_started.load() == 1; };
    EXPECT_TRUE(co_await yield_until(installing));
    auto other = co_await lease_for(table, ex, ep("198.51.100.20", 7777));
    EXPECT_TRUE(other);
    // The slow request is still waiting, which shows that the other lease was granted during the
    // held install and not after it.
    EXPECT_FALSE(slow.done());
    // The release has to come before the join, because the slow install waits for it and the join
    // would never return.
    release.set_value();
    EXPECT_TRUE(co_await slow.join());
    // Both leases let go: their expiry removes both routes and ends.
    other.reset();
    clock.advance(121s);
    std::function<bool()> removed = [&] { return count_lines(runner, " delete ") == 2; };
    EXPECT_TRUE(co_await yield_until(removed));
  }));
  // Waits for the route commands on the workers before the locals they use go out of scope.
  workers.join();
  EXPECT_EQ(count_lines(runner, " add "), 2u);
}

// Answers every name with the given addresses.
class FixedResolver final : public ServerNameResolver {
 public:
  explicit FixedResolver(std::vector<net::IpAddr> answer) : answer_(std::move(answer)) {}
  asio::awaitable<base::Result<std::vector<net::IpAddr>, base::IoError>> query_a(std::string,
                                                                          std::optional<std::string>) override {
    // The name and the second argument are ignored. The count rises once per awaited query, which
    // lets a test tell a real lookup from an answer found without one.
    ++queries;
    co_return answer_;
  }
  int queries = 0;

 private:
  std::vector<net::IpAddr> answer_;
};

TEST(DirectUdpResolve, NamesAreAskedEachTimeAndNeedAnIpv4Answer) {
  net::IpAddr v6;
  v6.family = net::IpAddr::Family::V6;
  v6.bytes[15] = 1;
  auto only_v6 = std::make_shared<FixedResolver>(std::vector<net::IpAddr>{v6});
  auto mixed = std::make_shared<FixedResolver>(std::vector<net::IpAddr>{v6, net::IpAddr::v4(203, 0, 113, 5), net::IpAddr::v4(1, 1, 1, 1)});
  RuntimeConfig config;
  EXPECT_TRUE(velt::testing::run_async_test(1, 30s, [&]() -> asio::awaitable<void> {
    auto none = co_await resolve_direct_udp_ipv4(*only_v6, config, net::TargetAddr::from_domain("game.example"), 7777);
    EXPECT_FALSE(none.ok());
    if (!none.ok()) {
      EXPECT_EQ(none.error().kind(), TunUdpFlowError::Kind::NoIpv4Address);
      EXPECT_EQ(none.error().display(), "direct UDP: no IPv4 address for `game.example`");
    }
    // The same name is asked twice and the resolver must see both queries, so an answer is not
    // kept between calls.
    for (int i = 0; i < 2; ++i) {
      auto got = co_await resolve_direct_udp_ipv4(*mixed, config, net::TargetAddr::from_domain("game.example"), 7777);
      EXPECT_TRUE(got.ok() && *got == ep("203.0.113.5", 7777));
    }
    EXPECT_EQ(only_v6->queries, 1);
    EXPECT_EQ(mixed->queries, 2);
    auto literal = co_await resolve_direct_udp_ipv4(*mixed, config, net::TargetAddr::ipv4({198, 51, 100, 1}), 9);
    EXPECT_TRUE(literal.ok() && *literal == ep("198.51.100.1", 9));
    std::array<std::uint8_t, 16> six{};
    six[0] = 0x20;
    // An IPv6 literal is refused for its family, with a different error kind from a name that has
    // no IPv4 answer.
    auto refused = co_await resolve_direct_udp_ipv4(*mixed, config, net::TargetAddr::ipv6(six), 9);
    EXPECT_FALSE(refused.ok());
    if (!refused.ok()) {
      EXPECT_EQ(refused.error().kind(), TunUdpFlowError::Kind::Ipv4Only);
      EXPECT_EQ(refused.error().display(), "direct UDP egress supports IPv4 targets only");
    }
    EXPECT_EQ(mixed->queries, 2) << "literals are never looked up";
  }));
}

TEST(DirectUdpPeers, KeysCompareFamilyAddressAndPort) {
  DirectPeerMap peers;
  // The last two arguments form the endpoint that a lookup of the second argument gives back.
  remember_direct_peer(peers, ep("203.0.113.5", 7777), asio::ip::make_address_v4("198.18.0.9"), 7777);
  EXPECT_EQ(lookup_direct_peer(peers, ep("203.0.113.5", 7777)), ep("198.18.0.9", 7777));
  EXPECT_EQ(lookup_direct_peer(peers, ep("203.0.113.5", 7778)), std::nullopt);
  // The IPv4-mapped form of the same address is a different key, so a lookup must use the family
  // the peer was stored with.
  EXPECT_EQ(lookup_direct_peer(peers, ep("::ffff:203.0.113.5", 7777)), std::nullopt);
  remember_direct_peer(peers, ep("203.0.113.5", 7777), asio::ip::make_address_v4("203.0.113.5"), 7777);
  EXPECT_EQ(lookup_direct_peer(peers, ep("203.0.113.5", 7777)), ep("203.0.113.5", 7777));
}

TEST(DirectUdpPeers, EligiblePeers) {
  const std::vector<std::pair<const char*, bool>> rows = {
      {"192.168.1.20", true}, {"10.1.2.3", true},   {"100.64.0.9", true}, {"172.16.5.5", true},
      {"10.7.0.255", false},  {"127.0.0.1", false}, {"224.0.0.251", false}, {"8.8.4.4", true},
  };
  for (const auto& [address, eligible] : rows) {
    EXPECT_EQ(game::direct_peer_eligible(ep(address, 3074)), eligible) << address;
  }
  EXPECT_FALSE(game::direct_peer_eligible(ep("192.168.1.20", 5353)));
  EXPECT_FALSE(game::direct_peer_eligible(ep("8.8.4.4", 1900)));
  EXPECT_FALSE(game::direct_peer_eligible(ep("2001:db8::1", 3074)));
}

// The two direct sends refuse in different ways: the hand-off drops the datagram with a warning,
// while the game fallback returns an error. Both decide before they open a socket.
TEST(DirectUdpSends, UnsafeTargetsAndNonPublicGamePeersAreRefused) {
  flowtest::FlowHarness h;
  base::ManualClock clock;
  EXPECT_TRUE(velt::testing::run_async_test(2, 30s, [&]() -> asio::awaitable<void> {
    auto ctx = h.context(clock);
    velt::testing::CapturedOutput capture;
    DirectSend send{net::TargetAddr::ipv4({127, 0, 0, 1}), 3074, {}, ep("127.0.0.1", 3074), flowtest::app_endpoint()};
    DirectHandOff hand_off;
    auto sent = co_await send_direct_hand_off(send, hand_off, *ctx, h.packet_io);
    // The drop counts as success for the caller, so the warning is the only sign that nothing was
    // sent.
    EXPECT_TRUE(sent.ok());
    EXPECT_EQ(capture.err(), "tun-udp: drop unsafe direct UDP target 127.0.0.1:3074; never tunneling it\n");
    EXPECT_EQ(hand_off.socket, nullptr) << "no socket was made";

    GameDirectFallback fallback;
    auto [tx, rx] = DirectReplyQueue::create(kDirectReplyChannelCapacity);
    auto refused = co_await open_game_direct_fallback(
        GameFallbackSend{ep("10.1.2.3", 3074), {}, ep("10.1.2.3", 3074), flowtest::app_endpoint()}, fallback, *ctx,
        h.packet_io, tx);
    EXPECT_FALSE(refused.ok());
    if (!refused.ok()) {
      EXPECT_EQ(refused.error().kind(), TunUdpFlowError::Kind::RejectedPeer);
      EXPECT_EQ(refused.error().display(), "game direct fallback rejected non-public game peer 10.1.2.3:3074");
    }
    EXPECT_EQ(fallback.socket, nullptr) << "no socket was made";
  }));
}

}  // namespace
}  // namespace velt::client
