// Direct egress on loopback: the route commands go to a scripted runner, the
// sockets are real.

#include <algorithm>
#include <atomic>
#include <set>
#include <condition_variable>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "scripted_runner.hpp"
#include "silent_listener.hpp"
#include "velt/platform/direct_connect.hpp"
#include "velt/tun/gateway_egress.hpp"
#include "velt_testing.hpp"
#include "real_clock.hpp"

namespace velt::tun {
namespace {

using testing::exits;
using testing::Reply;
using testing::ScriptedRunner;

// On no local subnet, so the sockets are not bound to an interface and loopback works.
const asio::ip::address_v4 kGateway = asio::ip::make_address_v4("203.0.113.254");

// A UDP server on 127.0.0.1 that answers each query it receives with
// `respond(query)`, until `count` queries were answered or 10 s passed.
class FakeResolver {
 public:
  // Port 0 lets the system pick a free port, which `endpoint()` then reports. The thread starts in
  // the constructor body, once the socket is bound, and copies `count` and `respond` because both
  // parameters are gone when the constructor returns.
  FakeResolver(int count, std::function<base::Bytes(const base::Bytes&)> respond)
      : socket_(ctx_, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    velt::testing::set_receive_timeout(socket_, 10);
    thread_ = std::thread([this, count, respond] {
      // The destructor joins this thread, so the loop has to end by itself: after `count` queries
      // or on the first receive error. A resolver built with a count higher than the queries the
      // test causes keeps the test waiting at its end.
      for (int i = 0; i < count; ++i) {
        base::Bytes buf(2048);
        asio::ip::udp::endpoint from;
        asio::error_code ec;
        const auto n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) return;
        // Cut to the size of the datagram, since `reply_to` appends its records at the end of this
        // buffer.
        buf.resize(n);
        // Counted before the answer goes out, so a test that has seen the answer also sees the
        // count.
        ++received;
        socket_.send_to(asio::buffer(respond(buf)), from, 0, ec);
      }
    });
  }
  // The thread uses `socket_`, so it must be over before the members are destroyed.
  ~FakeResolver() { thread_.join(); }
  asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  std::atomic<int> received{0};

 private:
  asio::io_context ctx_;
  asio::ip::udp::socket socket_;
  std::thread thread_;
};

// A reply to `query` with the given flags byte and A records.
base::Bytes reply_to(const base::Bytes& query, std::uint8_t flags, std::vector<std::array<std::uint8_t, 4>> as) {
  // Starting from a copy of the query keeps its ID and question, so the reply matches what was
  // asked. Records are appended at the end, which requires a query that stops after its question.
  base::Bytes r = query;
  // The top bit (0x80) marks a response and 0x01 is recursion desired: 0x81 makes a proper reply,
  // 0x01 alone still reads as a query.
  r[2] = flags;
  // Low byte of the answer count; the high byte stays as the query had it, so the list must hold
  // fewer than 256 addresses.
  r[7] = static_cast<std::uint8_t>(as.size());
  // 0xC0, 12 is a compression pointer to offset 12, the question's name right after the 12-byte
  // header. Then come type 1 (A), class 1, a TTL of 60 s and a data length of 4.
  for (const auto& a : as) r.insert(r.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, a[0], a[1], a[2], a[3]});
  return r;
}

// Shared set-up: `sys` turns route requests into Windows command lines and `runner` records and
// answers them, so no real route is touched. Member order matters, because `sys` takes both
// `runner` and the executor of `route_workers` when it is built.
struct EgressFixture : ::testing::Test {
  ScriptedRunner runner;
  // Route commands on threads of their own, apart from `pool`.
  asio::thread_pool route_workers{2};
  RouteSystem sys{runner, platform::windows_commands(), route_workers.get_executor()};
  asio::thread_pool pool{2};
  ~EgressFixture() override {
    // `pool` is joined first because a job still running there can issue route commands through
    // `sys`, which needs `route_workers` alive to carry them out.
    pool.join();
    route_workers.join();
  }
};

// The on-link default route has the lower metric (1 against 25) but names no gateway address, so
// the second row supplies the result.
TEST_F(EgressFixture, GatewayDiscoveryRunsTheListing) {
  runner.script([](const platform::Command&, std::size_t call) -> Reply {
    // The exit code is 1 on purpose: the listing is still parsed.
    if (call == 0) return exits(1, "0.0.0.0 0.0.0.0 On-link 10.7.0.2 1\n0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.10 25\n");
    return testing::cannot_start(2);
  });
  EXPECT_EQ(task_route_print_gateway(sys), asio::ip::make_address_v4("192.168.1.1"));
  // The listing is read from the command's output, so the command must run in the mode that keeps
  // it.
  EXPECT_EQ(runner.calls()[0].mode, platform::OutputMode::Keep);
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{"route.exe PRINT 0.0.0.0"}));
  EXPECT_EQ(task_route_print_gateway(sys), std::nullopt);  // cannot run
}

TEST_F(EgressFixture, DirectQueryAsksEachResolverThroughItsOwnRoute) {
  // The first resolver answers with QR clear, the second with CNAME only:
  // the second's error is returned.
  FakeResolver bad(1, [](const base::Bytes& q) { return reply_to(q, 0x01, {{1, 2, 3, 4}}); });
  FakeResolver empty(1, [](const base::Bytes& q) {
    auto r = reply_to(q, 0x81, {});
    // `reply_to` wrote a count of 0 for the empty list; without this the record appended below
    // would not be announced.
    r[7] = 1;
    // Type 5 is CNAME. Its data is two bytes long, a pointer back to the question's name, so the
    // reply is well formed but holds no address.
    r.insert(r.end(), {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 12});
    return r;
  });
  const std::vector<asio::ip::udp::endpoint> resolvers = {bad.endpoint(), empty.endpoint()};
  // The trailing dot marks a fully qualified name and is accepted; other tests pass the name
  // without it.
  auto r = task_direct_dns_query(sys, "example.com.", kGateway, resolvers);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "empty DNS answer");
  EXPECT_EQ(r.error().kind(), base::IoErrorKind::NotFound);
  EXPECT_EQ(bad.received, 1);
  EXPECT_EQ(empty.received, 1);
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{
                                "route.exe add 127.0.0.1 mask 255.255.255.255 203.0.113.254 metric 1",
                                "route.exe delete 127.0.0.1 mask 255.255.255.255 203.0.113.254",
                                "route.exe add 127.0.0.1 mask 255.255.255.255 203.0.113.254 metric 1",
                                "route.exe delete 127.0.0.1 mask 255.255.255.255 203.0.113.254",
                            }));
}

TEST_F(EgressFixture, DirectQueryFirstAnswerWins) {
  FakeResolver good(1, [](const base::Bytes& q) { return reply_to(q, 0x81, {{192, 0, 2, 10}, {192, 0, 2, 11}}); });
  // The second resolver has the same address as the first, so the text of a route command could
  // not tell them apart. The number of commands does: one add and one delete make 2.
  const std::vector<asio::ip::udp::endpoint> resolvers = {good.endpoint(), {asio::ip::make_address_v4("127.0.0.1"), 9}};
  auto r = task_direct_dns_query(sys, "example.com", kGateway, resolvers);
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].to_string(), "192.0.2.10");
  EXPECT_EQ((*r)[1].to_string(), "192.0.2.11");
  EXPECT_EQ(runner.lines().size(), 2u);  // the second resolver is never asked
}

TEST_F(EgressFixture, DirectQueryErrorsPerResolver) {
  runner.script([](const platform::Command& c, std::size_t) -> Reply {
    if (c.args[1] == "127.0.0.2") return exits(1);
    return std::nullopt;
  });
  const std::vector<asio::ip::udp::endpoint> resolvers = {
      {asio::ip::make_address("::1"), 53}, {asio::ip::make_address_v4("127.0.0.2"), 53}};
  auto r = task_direct_dns_query(sys, "example.com", kGateway, resolvers);
  ASSERT_FALSE(r.ok());
  // The IPv6 resolver fails first, yet the error returned is that of the last resolver tried.
  EXPECT_EQ(r.error().display(),
            "DNS host route install failed: command failed (exit 1): route.exe add 127.0.0.2 mask 255.255.255.255 "
            "203.0.113.254 metric 1");
  // The one line is the failed add: a route that was not installed is not deleted either.
  EXPECT_EQ(runner.lines().size(), 1u);  // the IPv6 resolver runs no command

  runner.script({});
  // Empties the log too, so the list compared below holds just the commands of the second half.
  runner.clear();
  const std::vector<asio::ip::udp::endpoint> two = {{asio::ip::make_address_v4("127.0.0.3"), 53},
                                                    {asio::ip::make_address_v4("127.0.0.4"), 53}};
  // The empty label between the two dots cannot be encoded. The error comes up only after the
  // route is in place, so the route has to be taken out again on this path as well, once per
  // resolver.
  auto label = task_direct_dns_query(sys, "a..b", kGateway, two);
  ASSERT_FALSE(label.ok());
  EXPECT_EQ(label.error().display(), "invalid DNS label");
  // Each resolver's route was added and deleted.
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{
                                "route.exe add 127.0.0.3 mask 255.255.255.255 203.0.113.254 metric 1",
                                "route.exe delete 127.0.0.3 mask 255.255.255.255 203.0.113.254",
                                "route.exe add 127.0.0.4 mask 255.255.255.255 203.0.113.254 metric 1",
                                "route.exe delete 127.0.0.4 mask 255.255.255.255 203.0.113.254",
                            }));
}

// The route is needed only while the connection is being set up, so the delete is already logged
// when the connect returns. The exchange afterwards shows that the socket outlives its route.
TEST_F(EgressFixture, ConnectDeletesTheRouteOnceConnected) {
  velt::testing::run_async_test(2, std::chrono::seconds(30), [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const auto target = acceptor.local_endpoint();
    // This completes although nobody has accepted yet: the kernel finishes the handshake for a
    // listening socket and queues the connection.
    auto connected =
        co_await connect_via_physical_gateway(pool.get_executor(), sys, target, kGateway, velt::testing::real_clock());
    EXPECT_TRUE(connected.ok()) << (connected.ok() ? "" : connected.error().display());
    // The ASSERT macros contain a plain `return`, which a coroutine does not allow, hence EXPECT
    // followed by `co_return`.
    if (!connected) co_return;
    EXPECT_EQ(runner.lines(), (std::vector<std::string>{
                                  "route.exe add 127.0.0.1 mask 255.255.255.255 203.0.113.254 metric 1",
                                  "route.exe delete 127.0.0.1 mask 255.255.255.255 203.0.113.254",
                              }));
    auto peer = co_await acceptor.async_accept(asio::use_awaitable);
    co_await asio::async_write(*connected, asio::buffer("ping", 4), asio::use_awaitable);
    char buf[4];
    co_await asio::async_read(peer, asio::buffer(buf), asio::use_awaitable);
    EXPECT_EQ(std::string(buf, 4), "ping");
  });
}

TEST_F(EgressFixture, RefusedConnectDeletesTheRouteFirst) {
  velt::testing::run_async_test(2, std::chrono::seconds(30), [&]() -> asio::awaitable<void> {
    asio::ip::tcp::endpoint closed;
    {
      // Binding and closing an acceptor yields a port with no listener behind it, so a connect to
      // it is refused.
      asio::ip::tcp::acceptor a(co_await asio::this_coro::executor, {asio::ip::make_address_v4("127.0.0.1"), 0});
      closed = a.local_endpoint();
    }
    auto r =
        co_await connect_via_physical_gateway(pool.get_executor(), sys, closed, kGateway, velt::testing::real_clock());
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), base::IoErrorKind::ConnectionRefused);
    }
    // One add and one delete: a failed connect releases its route just as a successful one does,
    // before the error is returned.
    EXPECT_EQ(runner.lines().size(), 2u);
    EXPECT_EQ(runner.lines().back(), "route.exe delete 127.0.0.1 mask 255.255.255.255 203.0.113.254");

    runner.clear();
    // Now each route command fails. The target is still the closed port, so getting the install
    // error and not a refusal shows that the connect was never attempted.
    runner.script([](const platform::Command&, std::size_t) -> Reply { return exits(5); });
    auto no_route =
        co_await connect_via_physical_gateway(pool.get_executor(), sys, closed, kGateway, velt::testing::real_clock());
    EXPECT_FALSE(no_route.ok());
    if (!no_route.ok()) {
      EXPECT_EQ(no_route.error().display(),
                "host route install failed: command failed (exit 5): route.exe add 127.0.0.1 mask 255.255.255.255 "
                "203.0.113.254 metric 1");
    }
  });
}

TEST_F(EgressFixture, Ipv6TargetRunsNoCommand) {
  velt::testing::run_async_test(1, std::chrono::seconds(30), [&]() -> asio::awaitable<void> {
    auto r = co_await connect_via_physical_gateway(
        pool.get_executor(), sys, {asio::ip::make_address("2001:db8::1"), 443}, kGateway, velt::testing::real_clock());
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_EQ(r.error().display(), "direct egress supports IPv4 targets only");
    }
    // The same rule holds for the entry point that takes a target address, so an IPv6 target is
    // turned down there too, before any route is asked for.
    auto t = co_await connect_target_via_physical_gateway(pool.get_executor(), sys,
                                                          net::TargetAddr::ipv6({0x20, 0x01, 0x0d, 0xb8}), 443,
                                                          kGateway, velt::testing::real_clock());
    EXPECT_FALSE(t.ok());
    if (!t.ok()) {
      EXPECT_EQ(t.error().display(), "direct egress supports IPv4 targets only");
    }
  });
  // Checked after the run, so it covers both calls above.
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(EgressFixture, NameIsTriedAddressByAddress) {
  // 127.0.0.2 refuses, 127.0.0.1 accepts.
  FakeResolver resolver(1, [](const base::Bytes& q) { return reply_to(q, 0x81, {{127, 0, 0, 2}, {127, 0, 0, 1}}); });
  // Each resolver serves a single query, as each of the two connects below resolves the name once.
  FakeResolver refusing(1, [](const base::Bytes& q) { return reply_to(q, 0x81, {{127, 0, 0, 2}, {127, 0, 0, 3}}); });
  const std::vector<asio::ip::udp::endpoint> first = {resolver.endpoint()};
  const std::vector<asio::ip::udp::endpoint> second = {refusing.endpoint()};
  velt::testing::run_async_test(2, std::chrono::seconds(30), [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    auto r = co_await connect_target_via_physical_gateway(pool.get_executor(), sys,
                                                          net::TargetAddr::from_domain("svc.example"), port, kGateway,
                                                          velt::testing::real_clock(), first);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    if (r.ok()) {
      EXPECT_EQ(r->remote_endpoint().address().to_string(), "127.0.0.1");
    }
    EXPECT_EQ(runner.lines().size(), 6u);  // resolver route, then one per address, each added and deleted

    // Both addresses of this answer refuse, so there is nothing left to try and the caller gets
    // the refusal.
    auto failed = co_await connect_target_via_physical_gateway(pool.get_executor(), sys,
                                                               net::TargetAddr::from_domain("svc.example"), port,
                                                               kGateway, velt::testing::real_clock(), second);
    EXPECT_FALSE(failed.ok());
    if (!failed.ok()) {
      EXPECT_EQ(failed.error().kind(), base::IoErrorKind::ConnectionRefused);
    }
  });
}

using Connected = base::Result<asio::ip::tcp::socket, base::IoError>;

// A connect to run beside others: its outcome as a value that can be empty,
// as a spawned task's must.
asio::awaitable<std::optional<Connected>> in_background(asio::awaitable<Connected> connect) {
  // An awaitable is move-only and can be awaited once, so it is moved in; the result converts to
  // the optional on return.
  co_return co_await std::move(connect);
}

// Answers route commands as a kernel's table would: adding a route that is
// there fails, and so does deleting one that is not.
void behave_like_a_route_table(ScriptedRunner& runner) {
  // Shared because the script outlives this function and a mutex cannot be copied along with the
  // lambda.
  auto table = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
  runner.script([table](const platform::Command& c, std::size_t) -> Reply {
    // Route commands can come from both threads of `route_workers`.
    std::lock_guard lock(table->first);
    const std::string route = c.args[1] + " " + c.args[3];
    if (c.args[0] == "add" && !table->second.insert(route).second) return exits(2);
    if (c.args[0] == "delete" && table->second.erase(route) == 0) return exits(2);
    return std::nullopt;
  });
}

// Twenty connections to one address at once, as a browser opens them: each
// holds the one shared host route while it connects, so all of them are made
// and the route goes once the last is.
TEST_F(EgressFixture, ParallelConnectsToOneAddressShareItsRoute) {
  behave_like_a_route_table(runner);
  constexpr int kConnects = 20;
  velt::testing::run_async_test(2, std::chrono::seconds(30), [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address_v4("127.0.0.1"), 0});
    std::vector<velt::testing::Spawned<std::optional<Connected>>> connects;
    for (int i = 0; i < kConnects; ++i) {
      connects.push_back(velt::testing::spawn(
          ex, in_background(connect_via_physical_gateway(pool.get_executor(), sys, acceptor.local_endpoint(), kGateway,
                                                         velt::testing::real_clock()))));
    }
    // All are joined before the coroutine ends, since the acceptor they connect to is one of its
    // locals.
    for (auto& c : connects) {
      auto r = std::move(*co_await c.join());
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    }
  });
  // The holder count is kept per destination and gateway; zero means that each connect has let go.
  EXPECT_EQ(host_route_holders(sys, "127.0.0.1/32", kGateway.to_string()), 0u);
  const auto lines = runner.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "route.exe delete 127.0.0.1 mask 255.255.255.255 203.0.113.254");
  // The first line is an add and the last a delete, and they must balance. The number itself is
  // left open: if all current holders finish before the next connect starts, the route is deleted
  // and added again.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), lines.front()), std::count(lines.begin(), lines.end(), lines.back()));
}

// Connects that wait for a silent address occupy no thread: a connect
// elsewhere and a blocking job go through meanwhile; the waiting connects
// end at the connect limit with a timeout and let go of their route.
TEST_F(EgressFixture, SilentConnectsHoldNothingUpAndEndAtTheLimit) {
  // Time moves only through `advance`, so the connect limit is reached without really waiting for
  // it.
  base::ManualClock clock;
  constexpr int kSilent = 4;
  velt::testing::run_async_test(2, std::chrono::seconds(30), [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    velt::testing::SilentListener silent(ex);
    std::vector<velt::testing::Spawned<std::optional<Connected>>> waiting;
    for (int i = 0; i < kSilent; ++i) {
      waiting.push_back(
          velt::testing::spawn(ex, in_background(connect_via_physical_gateway(
                                       pool.get_executor(), sys, silent.acceptor.local_endpoint(), kGateway, clock))));
    }
    // Each waiting connect has one alarm on the clock for its limit, so four pending alarms mean
    // that all four have got as far as waiting.
    std::function<bool()> all_waiting = [&] { return clock.pending_alarms() == kSilent; };
    EXPECT_TRUE(co_await velt::testing::yield_until(all_waiting));

    // Another address than the silent one, so this connect needs a route of its own and leaves the
    // shared one alone.
    asio::ip::tcp::acceptor open(ex, {asio::ip::make_address_v4("127.0.0.2"), 0});
    auto reached =
        co_await connect_via_physical_gateway(pool.get_executor(), sys, open.local_endpoint(), kGateway, clock);
    EXPECT_TRUE(reached.ok()) << (reached.ok() ? "" : reached.error().display());
    auto seven = [] { return 7; };
    // `pool` has two threads and four connects are waiting. If each wait held a thread, the pool
    // would be full and this job would not run until the limit.
    auto job = co_await run_blocking_job(pool.get_executor(), std::move(seven));
    EXPECT_TRUE(job.ok() && *job == 7);
    for (auto& w : waiting) EXPECT_FALSE(w.done());
    // Four holders, but a single add in the log: the later connects joined the route that the
    // first one installed.
    EXPECT_EQ(host_route_holders(sys, "127.0.0.1/32", kGateway.to_string()), static_cast<std::size_t>(kSilent));

    // Advancing by exactly the limit is enough to fire all four alarms.
    clock.advance(platform::direct_connect_limit());
    for (auto& w : waiting) {
      auto r = std::move(*co_await w.join());
      EXPECT_FALSE(r.ok());
      if (!r.ok()) {
        EXPECT_EQ(r.error().kind(), base::IoErrorKind::TimedOut) << r.error().display();
      }
    }
  });
  EXPECT_EQ(host_route_holders(sys, "127.0.0.1/32", kGateway.to_string()), 0u);
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{
                                "route.exe add 127.0.0.1 mask 255.255.255.255 203.0.113.254 metric 1",
                                "route.exe add 127.0.0.2 mask 255.255.255.255 203.0.113.254 metric 1",
                                "route.exe delete 127.0.0.2 mask 255.255.255.255 203.0.113.254",
                                "route.exe delete 127.0.0.1 mask 255.255.255.255 203.0.113.254",
                            }));
}

// A blocking job cannot be stopped halfway, so the install completes with nobody left to take its
// result. The route must then go when that result is dropped.
TEST_F(EgressFixture, InstallJobWhoseAwaiterGaveUpStillDeletesItsRoute) {
  std::mutex mu;
  std::condition_variable cv;
  bool gave_up = false;
  // Fires (on the test's single I/O thread) once the route command has started,
  // so the awaiting side gives up while the job is certainly running.
  asio::steady_timer* add_started = nullptr;
  runner.script([&](const platform::Command& c, std::size_t) -> Reply {
    if (c.args[0] == "add") {
      // The script runs on another thread and a timer may not be used from two threads at once, so
      // the change is posted to the timer's own executor.
      asio::post(add_started->get_executor(), [&] {
        // With the expiry in the past, a wait that starts only after this point also ends at once,
        // so the signal is not lost whichever comes first.
        add_started->expires_at(asio::steady_timer::time_point::min());
        add_started->cancel();
      });
      // Finish only after the awaiting side has stopped waiting.
      std::unique_lock lock(mu);
      // The 10 s bound keeps a broken test from hanging; `gave_up` is checked under the lock, so a
      // notification sent earlier is not missed.
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return gave_up; });
    }
    return std::nullopt;
  });
  velt::testing::run_async_test(1, std::chrono::seconds(30), [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // The farthest possible expiry: this timer serves as a signal and ends only when the script
    // changes it.
    asio::steady_timer started(ex, asio::steady_timer::time_point::max());
    // Set before the job is made, because the script reads the pointer from another thread.
    add_started = &started;
    auto install = [this] { return task_install_host_route(sys, "198.51.100.7/32", kGateway); };
    auto job = run_blocking_job(pool.get_executor(), std::move(install));
    auto give_up = [&]() -> asio::awaitable<void> {
      // Cancelling the timer ends the wait with an error; as a tuple it is a plain value, where an
      // exception would make this side count as failed in the `||` below.
      co_await started.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      std::lock_guard lock(mu);
      gave_up = true;
      cv.notify_all();
    };
    // `||` cancels the side that loses. Index 1 is the second operand, so the giving-up side
    // finished first.
    auto winner = co_await (std::move(job) || give_up());
    EXPECT_EQ(winner.index(), 1u);
  });
  EXPECT_TRUE(gave_up);
  // The job finishes on the pool after its awaiter left: wait for it before reading the log.
  pool.join();
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{
                                "route.exe add 198.51.100.7 mask 255.255.255.255 203.0.113.254 metric 1",
                                "route.exe delete 198.51.100.7 mask 255.255.255.255 203.0.113.254",
                            }));
}

}  // namespace
}  // namespace velt::tun
