/*
 * Checks how routes are added, shared and taken back by comparing the recorded command lines with
 * the expected text. A CIDR string is split into destination and mask, the pair becomes a
 * route.exe command for the runner, and a successful add yields a guard whose release or
 * destruction deletes the route. Guards for the same destination and gateway share one route. The
 * register of live changes belongs to the process rather than to a fixture, so a test that
 * releases everything must reopen it before the next one installs a route.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "velt_testing.hpp"
#include "captured_output.hpp"
#include "scripted_runner.hpp"
#include "velt/tun/system_routes.hpp"

namespace velt::tun {
namespace {

using testing::exits;
using testing::ScriptedRunner;

// The argument must be a well-formed dotted address, because this overload of make_address_v4
// throws on anything else.
asio::ip::address_v4 v4(const char* s) { return asio::ip::make_address_v4(s); }

TEST(Cidr, Splitting) {
  // The mask is the prefix written as leading one bits: /12 sets 8 bits of the first octet and 4
  // of the second, giving 255.240.0.0. A plus sign, leading zeros and an empty destination are all
  // accepted.
  struct Case {
    const char* cidr;
    const char* dest;
    const char* mask;
  } ok[] = {
      {"10.7.0.2/24", "10.7.0.2", "255.255.255.0"},
      {"0.0.0.0/0", "0.0.0.0", "0.0.0.0"},
      {"203.0.113.7/32", "203.0.113.7", "255.255.255.255"},
      {"0.0.0.0/1", "0.0.0.0", "128.0.0.0"},
      {"10.0.0.0/+8", "10.0.0.0", "255.0.0.0"},
      {"10.0.0.0/008", "10.0.0.0", "255.0.0.0"},
      {"172.16.0.0/12", "172.16.0.0", "255.240.0.0"},
      {"abc/32", "abc", "255.255.255.255"},  // the destination is left for the system to refuse
      {"1.2.3/8", "1.2.3", "255.0.0.0"},
      {"a.b.c.d/8", "a.b.c.d", "255.0.0.0"},
      {"/8", "", "255.0.0.0"},
  };
  for (const auto& c : ok) {
    auto r = parse_ipv4_cidr(c.cidr);
    ASSERT_TRUE(r.ok()) << c.cidr;
    EXPECT_EQ(r->dest, c.dest) << c.cidr;
    EXPECT_EQ(r->mask, c.mask) << c.cidr;
  }
  struct Bad {
    const char* cidr;
    const char* display;
  } bad[] = {
      {"10.0.0.1", "io: CIDR `10.0.0.1` is missing `/prefix`"},
      {"10.0.0.0/", "io: CIDR `10.0.0.0/` has invalid prefix length"},
      {"10.0.0.0/+", "io: CIDR `10.0.0.0/+` has invalid prefix length"},
      {"10.0.0.0/-1", "io: CIDR `10.0.0.0/-1` has invalid prefix length"},
      {"10.0.0.0/2a", "io: CIDR `10.0.0.0/2a` has invalid prefix length"},
      {"10.0.0.0/ 8", "io: CIDR `10.0.0.0/ 8` has invalid prefix length"},
      {"10.0.0.0/300", "io: CIDR `10.0.0.0/300` has invalid prefix length"},
      {"10.0.0.0/256", "io: CIDR `10.0.0.0/256` has invalid prefix length"},
      {"10.0.0.0/8/8", "io: CIDR `10.0.0.0/8/8` has invalid prefix length"},
      {"10.0.0.0/33", "io: CIDR `10.0.0.0/33` has invalid prefix length 33 (max 32)"},
      {"10.0.0.0/255", "io: CIDR `10.0.0.0/255` has invalid prefix length 255 (max 32)"},
      {"10.0.0.0/0033", "io: CIDR `10.0.0.0/0033` has invalid prefix length 33 (max 32)"},
  };
  for (const auto& c : bad) {
    auto r = parse_ipv4_cidr(c.cidr);
    ASSERT_FALSE(r.ok()) << c.cidr;
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(r.error().kind(), TunError::Kind::Io);
    // Bad text is reported as an I/O error of kind InvalidInput, so callers can tell it from a
    // command that ran and failed by the kind, without reading the message.
    EXPECT_EQ(r.error().io_error().kind(), base::IoErrorKind::InvalidInput);
  }
}

struct RouteFixture : ::testing::Test {
  // Declared before sys, which is built from it; members are initialised in declaration order. A
  // new fixture per test also means call indexes start again at 0.
  ScriptedRunner runner;
  RouteSystem sys{runner, platform::windows_commands()};
};

TEST_F(RouteFixture, AddAndDeleteCommandLines) {
  ASSERT_TRUE(route_add(sys, "10.7.0.2/24", "192.168.1.1").ok());
  ASSERT_TRUE(route_delete(sys, "10.7.0.2/24", "192.168.1.1").ok());
  // The metric appears on the add alone; the delete names destination, mask and gateway.
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{
                                "route.exe add 10.7.0.2 mask 255.255.255.0 192.168.1.1 metric 1",
                                "route.exe delete 10.7.0.2 mask 255.255.255.0 192.168.1.1",
                            }));
  EXPECT_EQ(runner.calls()[0].mode, platform::OutputMode::Discard);
}

TEST_F(RouteFixture, FailuresOfTheCommand) {
  // Replies are chosen by call index, so the three route calls below must stay in this order.
  runner.script([](const platform::Command&, std::size_t call) -> testing::Reply {
    if (call == 0) return exits(1, "The route addition failed");
    // The status is reported as a signed 32-bit number: 0xC0000005 is 3221225477, and subtracting
    // 4294967296 gives the -1073741819 expected below.
    if (call == 1) return exits(static_cast<int>(0xC0000005u));
    return testing::cannot_start(2);
  });
  auto failed = route_add(sys, "203.0.113.7/32", "192.168.1.1");
  ASSERT_FALSE(failed.ok());
  // The message carries the exit code and the full command line, but not the text the command
  // printed.
  EXPECT_EQ(failed.error().display(),
            "command failed (exit 1): route.exe add 203.0.113.7 mask 255.255.255.255 192.168.1.1 metric 1");
  auto crashed = route_delete(sys, "203.0.113.7/32", "192.168.1.1");
  ASSERT_FALSE(crashed.ok());
  EXPECT_EQ(crashed.error().display(),
            "command failed (exit -1073741819): route.exe delete 203.0.113.7 mask 255.255.255.255 192.168.1.1");
  // "abc" passes the CIDR split, so this call does reach the runner and gets the third reply. A
  // command that cannot start is an I/O error with the system's own text, not a "command failed"
  // message.
  auto missing = route_add(sys, "abc/32", "192.168.1.1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), TunError::Kind::Io);
  EXPECT_EQ(missing.error().display(), "io: " + velt::testing::os_text(2, "No such file or directory") + " (os error 2)");
}

TEST_F(RouteFixture, BadCidrRunsNothing) {
  for (const char* cidr : {"10.0.0.0/33", "1.2.3.4", "10.0.0.0/x"}) {
    EXPECT_FALSE(route_add(sys, cidr, "192.168.1.1").ok()) << cidr;
    EXPECT_FALSE(route_delete(sys, cidr, "192.168.1.1").ok()) << cidr;
  }
  // Both the add and the delete parse the CIDR before running anything, so a bad one leaves no
  // command behind.
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(RouteFixture, HostRouteIsDeletedOnceWhenReleased) {
  const std::string del = "route.exe delete 203.0.113.7 mask 255.255.255.255 192.168.1.1";
  {
    auto route = add_host_route(sys, "203.0.113.7/32", v4("192.168.1.1"));
    ASSERT_TRUE(route.ok());
    EXPECT_EQ(route->dest(), "203.0.113.7/32");
    EXPECT_EQ(route->gateway(), "192.168.1.1");
    // Ownership passes from the result to moved and then to again. The emptied objects are
    // destroyed at the end of this scope as well and must not delete the route.
    HostRoute moved = std::move(route).value();
    HostRoute again = std::move(moved);
    EXPECT_EQ(runner.lines().size(), 1u);  // moving deletes nothing
    again.release();
    // A second release does nothing; the count of two after the scope is one add and one delete.
    again.release();
    EXPECT_EQ(runner.lines().back(), del);
  }
  EXPECT_EQ(runner.lines().size(), 2u);  // the released guard deletes nothing more when destroyed
  {
    // The earlier release dropped the last holder, so the same destination runs a fresh add here,
    // the third command.
    auto route = add_host_route(sys, "203.0.113.7/32", v4("192.168.1.1"));
    ASSERT_TRUE(route.ok());
  }
  EXPECT_EQ(runner.lines().size(), 4u);  // destruction deletes
  EXPECT_EQ(runner.lines().back(), del);
}

TEST_F(RouteFixture, FailedDeleteOnReleaseIsSilent) {
  runner.script([](const platform::Command& c, std::size_t) -> testing::Reply {
    if (c.args[0] == "delete") return exits(1);
    // With no scripted reply the add succeeds, which gives the guard something to delete.
    return std::nullopt;
  });
  // Capturing has to start before the guard's scope, since the failing delete runs in its
  // destructor.
  velt::testing::CapturedOutput capture;
  { auto route = add_host_route(sys, "198.51.100.9/32", v4("192.168.1.1")); }
  EXPECT_EQ(capture.err(), "");
  // One add and one delete: the failed delete is not tried again.
  EXPECT_EQ(runner.lines().size(), 2u);
}

TEST_F(RouteFixture, FailedAddGivesNoGuard) {
  runner.script([](const platform::Command&, std::size_t) -> testing::Reply {
    return exits(1);
  });
  // Taken as a baseline because the count covers the whole process; a failed add must leave it
  // unchanged.
  const auto live = live_system_changes();
  auto route = add_host_route(sys, "203.0.113.7/32", v4("192.168.1.1"));
  ASSERT_FALSE(route.ok());
  // A failed add is not followed by a delete, since there is no route to take back.
  EXPECT_EQ(runner.lines().size(), 1u);
  EXPECT_EQ(live_system_changes(), live);
}

TEST_F(RouteFixture, ReleaseAllUndoesLiveGuardsOnceNewestFirst) {
  auto first = add_host_route(sys, "198.51.100.1/32", v4("192.168.1.1"));
  auto second = add_host_route(sys, "198.51.100.2/32", v4("192.168.1.1"));
  auto third = add_host_route(sys, "198.51.100.3/32", v4("192.168.1.1"));
  ASSERT_TRUE(first.ok() && second.ok() && third.ok());
  // Released early so that the release below has to skip it and count two changes, not three.
  second->release();
  runner.clear();
  EXPECT_EQ(release_all_system_changes(), 2u);
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{
                                "route.exe delete 198.51.100.3 mask 255.255.255.255 192.168.1.1",
                                "route.exe delete 198.51.100.1 mask 255.255.255.255 192.168.1.1",
                            }));
  // The guard still exists but its route has been undone, so releasing it runs nothing.
  first->release();
  // The guards themselves delete nothing more afterwards.
  {
    auto gone = std::move(third).value();
  }
  EXPECT_EQ(runner.lines().size(), 2u);
  EXPECT_EQ(live_system_changes(), 0u);
  // Releasing everything leaves the register refusing installs, and without this call later adds
  // in the same process would fail.
  reopen_system_changes();
}

// Holders of one destination share its route: the first adds it, the last
// to let go deletes it, whatever the order.
TEST_F(RouteFixture, OneRoutePerDestinationCountedByItsHolders) {
  const std::string add = "route.exe add 203.0.113.7 mask 255.255.255.255 192.168.1.1 metric 1";
  const std::string del = "route.exe delete 203.0.113.7 mask 255.255.255.255 192.168.1.1";
  auto a = add_host_route(sys, "203.0.113.7/32", v4("192.168.1.1"));
  auto b = add_host_route(sys, "203.0.113.7/32", v4("192.168.1.1"));
  // Same destination through another gateway: this counts as a separate route, with its own add
  // and its own holders.
  auto other_gateway = add_host_route(sys, "203.0.113.7/32", v4("192.168.1.254"));
  ASSERT_TRUE(a.ok() && b.ok() && other_gateway.ok());
  EXPECT_EQ(host_route_holders(sys, "203.0.113.7/32", "192.168.1.1"), 2u);
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{
                                add, "route.exe add 203.0.113.7 mask 255.255.255.255 192.168.1.254 metric 1"}));
  // Three guards but two routes, so two live changes.
  EXPECT_EQ(live_system_changes(), 2u);
  runner.clear();
  a->release();
  EXPECT_TRUE(runner.lines().empty()) << "the second holder still needs it";
  // Joins while b still holds the route, so no command runs. The holders go 2, 1, 2, 1, 0 from
  // here back to a's release and on to c's, and the delete comes at 0.
  auto c = add_host_route(sys, "203.0.113.7/32", v4("192.168.1.1"));
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(runner.lines().empty());
  b->release();
  EXPECT_TRUE(runner.lines().empty());
  c->release();
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{del}));
  EXPECT_EQ(host_route_holders(sys, "203.0.113.7/32", "192.168.1.1"), 0u);
  // The next holder adds it again.
  auto d = add_host_route(sys, "203.0.113.7/32", v4("192.168.1.1"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{del, add}));
  d->release();
  other_gateway->release();
  EXPECT_EQ(live_system_changes(), 0u);
}

// Twenty holders asking at once while the add is slow: one add, the others
// wait for it and then count.
TEST_F(RouteFixture, ParallelHoldersAddOnceAndTheLastDeletes) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  // Holding the add back until go is set gives the threads time to overlap. Deletes pass straight
  // through.
  runner.script([&](const platform::Command& c, std::size_t) -> testing::Reply {
    if (c.args[0] == "add") {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return go; });
    }
    return std::nullopt;
  });
  constexpr int kHolders = 20;
  // Sized up front so that the vector never reallocates while threads run; each thread writes just
  // its own slot, which needs no lock.
  std::vector<std::optional<HostRoute>> held(kHolders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kHolders; ++i) {
    // The index is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, i] {
      auto r = add_host_route(sys, "198.51.100.10/32", v4("192.168.1.1"));
      if (r.ok()) held[i].emplace(std::move(r).value());
    });
  }
  {
    // Setting the flag under the mutex keeps a thread from testing it and then missing the
    // notification before it sleeps. A thread that arrives later finds it set and does not wait.
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  for (int i = 0; i < kHolders; ++i) EXPECT_TRUE(held[i].has_value()) << i;
  EXPECT_EQ(runner.lines(),
            (std::vector<std::string>{"route.exe add 198.51.100.10 mask 255.255.255.255 192.168.1.1 metric 1"}));
  EXPECT_EQ(host_route_holders(sys, "198.51.100.10/32", "192.168.1.1"), static_cast<std::size_t>(kHolders));
  // Drops 19 of the 20 holders, indexes 0 to 18; the route must survive until the last one goes.
  for (int i = 0; i + 1 < kHolders; ++i) held[i].reset();
  EXPECT_EQ(runner.lines().size(), 1u);
  held.back().reset();
  EXPECT_EQ(runner.lines().back(), "route.exe delete 198.51.100.10 mask 255.255.255.255 192.168.1.1");
}

// Release on exit waits for an add that is under way and removes it; adds
// asked for afterwards run no command at all.
TEST_F(RouteFixture, ReleaseWaitsForAddsUnderWayAndRefusesLaterOnes) {
  std::mutex mu;
  std::condition_variable cv;
  // Two flags share one condition variable: adding tells the test that the command has been
  // entered, and go lets it finish.
  bool adding = false;
  bool go = false;
  runner.script([&](const platform::Command& c, std::size_t) -> testing::Reply {
    if (c.args[0] == "add") {
      std::unique_lock lock(mu);
      adding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
    }
    return std::nullopt;
  });
  EXPECT_FALSE(system_changes_releasing());
  std::optional<HostRoute> late_holder;
  std::thread installer([&] {
    auto r = add_host_route(sys, "198.51.100.20/32", v4("192.168.1.1"));
    if (r.ok()) late_holder.emplace(std::move(r).value());
  });
  {
    // The release must not start before the add is inside the command, or the add would be refused
    // instead of waited for.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return adding; });
  }
  std::size_t undone = 0;
  std::thread releaser([&] { undone = release_all_system_changes(); });
  // Once the release has begun (installs are refused), let the add finish.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (begin_system_change_install() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  // The loop above also ends at its time limit, so this confirms that installs are really being
  // refused.
  EXPECT_FALSE(begin_system_change_install());
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  installer.join();
  releaser.join();
  // Read after the join, which makes the other thread's write visible. The add that was still
  // running is counted as undone.
  EXPECT_EQ(undone, 1u);
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{
                                "route.exe add 198.51.100.20 mask 255.255.255.255 192.168.1.1 metric 1",
                                "route.exe delete 198.51.100.20 mask 255.255.255.255 192.168.1.1",
                            }));
  auto refused = add_host_route(sys, "198.51.100.21/32", v4("192.168.1.1"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "io: system changes are being released");
  EXPECT_TRUE(system_changes_releasing());
  EXPECT_EQ(runner.lines().size(), 2u);
  // Whatever registers after the release began is undone at once.
  bool undone_at_once = false;
  // The callback has already run when this returns, and the result is 0 because nothing stays
  // registered.
  EXPECT_EQ(register_system_change([&] { undone_at_once = true; }), 0u);
  EXPECT_TRUE(undone_at_once);
  late_holder.reset();  // its route is gone already: nothing more runs
  EXPECT_EQ(runner.lines().size(), 2u);
  reopen_system_changes();
  EXPECT_FALSE(system_changes_releasing());
}

}  // namespace
}  // namespace velt::tun
