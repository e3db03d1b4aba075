/*
 * Checks how a TUN route plan becomes system commands, how those commands are undone, and how
 * routes left by an earlier run are cleaned up. A scripted runner stands in for the system: a test
 * sets its answers, calls the code, then compares the recorded command texts, order included, so
 * no real route changes. A successful apply hands back a guard that owns the routes, while a
 * failed one must have undone its routes before it returns. Applied plans are also counted
 * process-wide, so a test that triggers the process-exit release has to reopen that state for the
 * tests after it.
 */
#include <gtest/gtest.h>

#include "captured_output.hpp"
#include "velt_testing.hpp"
#include "scripted_runner.hpp"
#include "velt/tun/route_plan.hpp"

namespace velt::tun {
namespace {

using platform::OutputMode;
using testing::exits;
using testing::Reply;
using testing::ScriptedRunner;

// Both helpers use the asio overloads that throw on malformed text, so a mistyped address stops
// the test instead of turning into a default address.
asio::ip::address_v4 v4(const char* s) { return asio::ip::make_address_v4(s); }
asio::ip::address ip(const char* s) { return asio::ip::make_address(s); }

// Answer to `route.exe PRINT -4`. The configured name is looked up in the description column, so
// the row `23...` with `Tidewater` is where the 23 in the expected commands comes from. The
// differing indents and the CRLF line ends are part of what the parser has to cope with.
constexpr const char* kListing =
    "===========================================================================\r\n"
    "Interface List\r\n"
    " 12...00 15 5d 01 02 03 ......Intel(R) Ethernet Connection\r\n"
    "  23...00 ff 4a 3b 2c 1d ......Tidewater\r\n"
    "  1...........................Software Loopback Interface 1\r\n"
    "===========================================================================\r\n";

// A plan with more in it than the commands use. The IPv6 server gets no route of its own, and of
// the three DNS servers only the first two are configured. No interface index is set, so the
// adapter has to be found by name in the listing.
RoutePlan windows_plan() {
  RoutePlan plan;
  plan.servers = {ip("203.0.113.7"), ip("2001:db8::1"), ip("203.0.113.8")};
  plan.bypass_routes = {"198.18.0.0/15"};
  plan.dns_servers = {ip("10.7.0.1"), ip("10.7.0.53"), ip("10.7.0.99")};
  plan.interface_name = "Tidewater";
  plan.gateway = v4("192.168.1.1");
  plan.tun_address = v4("10.7.0.2");
  plan.prefix_len = 24;
  return plan;
}

// The complete run for `windows_plan()` when nothing fails. Tests refer to entries by position: 1
// is the address, 5 the bypass route, 6 and 7 the DNS servers, 9 the second half of the default
// route. Inserting or moving a command shifts those numbers and the `first(kPlanCommands, n)`
// counts with them.
const std::vector<std::string> kPlanCommands = {
    "route.exe PRINT -4",
    "netsh.exe interface ip set address name=23 static 10.7.0.2 255.255.255.0",
    "powershell.exe -NoProfile -ExecutionPolicy Bypass -Command for ($i = 0; $i -lt 10; $i++) { $profile = "
    "Get-NetConnectionProfile -InterfaceAlias 'Tidewater' -ErrorAction SilentlyContinue; if ($profile) { $profile | "
    "Set-NetConnectionProfile -NetworkCategory Private -ErrorAction SilentlyContinue; break; }; Start-Sleep "
    "-Milliseconds 200; }",
    "route.exe add 203.0.113.7 mask 255.255.255.255 192.168.1.1 metric 1",
    "route.exe add 203.0.113.8 mask 255.255.255.255 192.168.1.1 metric 1",
    "route.exe add 198.18.0.0 mask 255.254.0.0 192.168.1.1 metric 1",
    "netsh.exe interface ip set dns name=23 static 10.7.0.1",
    "netsh.exe interface ip add dns name=23 10.7.0.53 index=2",
    "netsh.exe interface ipv4 add route prefix=0.0.0.0/1 interface=23 nexthop=0.0.0.0 metric=1 store=active",
    "netsh.exe interface ipv4 add route prefix=128.0.0.0/1 interface=23 nexthop=0.0.0.0 metric=1 store=active",
    "netsh.exe interface ipv6 add route ::/1 1 metric=1 store=active",
    "netsh.exe interface ipv6 add route 8000::/1 1 metric=1 store=active",
};

// The deletes for entries 3 to 5 of `kPlanCommands`, in the order the routes were added rather
// than in reverse. They repeat the gateway but not the metric.
const std::vector<std::string> kRollbackOfRoutesBeforeDns = {
    "route.exe delete 203.0.113.7 mask 255.255.255.255 192.168.1.1",
    "route.exe delete 203.0.113.8 mask 255.255.255.255 192.168.1.1",
    "route.exe delete 198.18.0.0 mask 255.254.0.0 192.168.1.1",
};

// Takes `a` by value, so the append works on a private copy and the shared expected lists stay as
// they are.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// `n` must not exceed `a.size()`, because the end iterator is computed without a check.
std::vector<std::string> first(const std::vector<std::string>& a, std::size_t n) { return {a.begin(), a.begin() + n}; }

// Gives each test its own runner, command set and pause counter. `runner` is declared before `sys`
// because members are initialised in declaration order and `sys` is built from it.
struct PlanFixture : ::testing::Test {
  ScriptedRunner runner;
  RouteSystem sys{runner, platform::windows_commands()};
  int pauses = 0;
  // Allows 75 listings with 200 ms between them. The wait is replaced by a callback that counts,
  // so even the test that uses up all the tries finishes at once. The callback refers to this
  // fixture through `this`.
  InterfacePolling polling{75, std::chrono::milliseconds(200), [this](std::chrono::milliseconds d) {
                             EXPECT_EQ(d.count(), 200);
                             ++pauses;
                           }};

  // Lists the adapter; `fail_line` (a command text) exits with 1.
  void answer_with(std::string fail_line = {}, std::string fail_line2 = {}) {
    // Captures by copy because the runner keeps the callback after this function has returned,
    // when the two string parameters no longer exist.
    runner.script([=](const platform::Command& c, std::size_t) -> Reply {
      if (c.args == std::vector<std::string>{"PRINT", "-4"}) return exits(0, kListing);
      const auto line = c.joined();
      // Compares the whole command text, so a step and its retry under the other interface name
      // can be made to fail separately. That is what the second parameter is for.
      if (line == fail_line || line == fail_line2) return exits(1);
      return std::nullopt;
    });
  }
};

TEST_F(PlanFixture, InstallsEverythingInOrderAndReleasesItsRoutes) {
  answer_with();
  velt::testing::CapturedOutput capture;
  auto guard = apply_tun_routes(sys, windows_plan(), polling);
  // The interface is announced once, with the index found in the listing and the configured name.
  EXPECT_EQ(capture.err(), "[routes] using Windows interface 23 alias `Tidewater`\n");
  ASSERT_TRUE(guard.ok()) << guard.error().display();
  EXPECT_EQ(runner.lines(), kPlanCommands);
  const auto calls = runner.calls();
  // The listing is the one command whose output is needed, since the index is read from it.
  EXPECT_EQ(calls[0].mode, OutputMode::Keep);
  // Every command's output is captured: netsh's "Ok." lines of the status
  // steps never reach the client's standard output.
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].mode, OutputMode::Discard) << calls[i].command.joined();
  // The first listing already holds the adapter, so there is nothing to wait for.
  EXPECT_EQ(pauses, 0);

  // The IPv6 blackhole is tracked by this flag and does not appear in `routes()`, which holds IPv4
  // entries only.
  EXPECT_TRUE(guard->ipv6_blackhole());
  EXPECT_EQ(guard->plan().interface_name, "Tidewater");
  EXPECT_EQ(guard->routes(), (std::vector<ManagedRoute>{
                                 {"203.0.113.7/32", "192.168.1.1", std::nullopt},
                                 {"203.0.113.8/32", "192.168.1.1", std::nullopt},
                                 {"198.18.0.0/15", "192.168.1.1", std::nullopt},
                                 {"0.0.0.0/1", "0.0.0.0", "23"},
                                 {"128.0.0.0/1", "0.0.0.0", "23"},
                             }));

  runner.clear();
  // Moves the guard out of the result first, so this also checks that ownership of the routes
  // follows the move.
  RouteGuard owner = std::move(guard).value();
  owner.release();
  // The second call must run nothing: the expected list below holds each delete once.
  owner.release();
  EXPECT_EQ(runner.lines(),
            concat(kRollbackOfRoutesBeforeDns,
                   {
                       "netsh.exe interface ipv4 delete route prefix=0.0.0.0/1 interface=23 nexthop=0.0.0.0 store=active",
                       "netsh.exe interface ipv4 delete route prefix=128.0.0.0/1 interface=23 nexthop=0.0.0.0 store=active",
                       "netsh.exe interface ipv6 delete route ::/1 1",
                       "netsh.exe interface ipv6 delete route 8000::/1 1",
                   }));
  EXPECT_TRUE(owner.routes().empty());
  EXPECT_FALSE(owner.ipv6_blackhole());
}

// The adapter open resolved the index: the listing is not read (its
// descriptions need not hold the configured name), and every command names
// the interface by that index, or by the configured name where a name is
// needed.
TEST_F(PlanFixture, TheIndexOfTheOpenAdapterAndTheConfiguredNameAreUsed) {
  // The listing would still be answered here, so a needless read shows up as an extra recorded
  // command and not as a failure to find the adapter. Only the address command by index fails,
  // which forces the attempt by name.
  runner.script([](const platform::Command& c, std::size_t) -> Reply {
    if (c.args == std::vector<std::string>{"PRINT", "-4"}) return exits(0, kListing);
    if (c.joined() == "netsh.exe interface ip set address name=31 static 10.7.0.2 255.255.255.0") return exits(1);
    return std::nullopt;
  });
  RoutePlan plan = windows_plan();
  plan.interface_name = "Corp VPN";
  plan.interface_index = 31;
  velt::testing::CapturedOutput capture;
  auto guard = apply_tun_routes(sys, plan, polling);
  ASSERT_TRUE(guard.ok()) << guard.error().display();
  EXPECT_EQ(capture.err(), "[routes] using Windows interface 31 alias `Corp VPN`\n");
  const auto lines = runner.lines();
  // The listing is not read, and the address step is tried once more by name.
  ASSERT_EQ(lines.size(), kPlanCommands.size() - 1 + 1);
  // From `lines[2]` on, positions match `kPlanCommands` again, because the missing listing and the
  // extra address attempt cancel out: DNS is still 6 and the first half of the default route still
  // 8.
  EXPECT_EQ(lines[0], "netsh.exe interface ip set address name=31 static 10.7.0.2 255.255.255.0");
  EXPECT_EQ(lines[1], "netsh.exe interface ip set address name=\"Corp VPN\" static 10.7.0.2 255.255.255.0");
  EXPECT_NE(lines[2].find("Get-NetConnectionProfile -InterfaceAlias 'Corp VPN' "), std::string::npos) << lines[2];
  // The DNS step starts with the index again. Falling back to the name for the address does not
  // carry over to later steps.
  EXPECT_EQ(lines[6], "netsh.exe interface ip set dns name=31 static 10.7.0.1");
  EXPECT_EQ(lines[8], "netsh.exe interface ipv4 add route prefix=0.0.0.0/1 interface=31 nexthop=0.0.0.0 metric=1 store=active");
  EXPECT_EQ(pauses, 0);
}

// Entry 9 is the tenth command, so ten commands run, the failing one included. The rollback then
// deletes the three gateway routes and the first half of the default route, but not the second
// half, which was never recorded. The address and DNS settings are not reverted.
TEST_F(PlanFixture, FailureOfTheSecondHalfDefaultRemovesEverythingRecorded) {
  answer_with(kPlanCommands[9]);
  auto guard = apply_tun_routes(sys, windows_plan(), polling);
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error().display(), "command failed (exit 1): " + kPlanCommands[9]);
  EXPECT_EQ(runner.lines(),
            concat(first(kPlanCommands, 10),
                   concat(kRollbackOfRoutesBeforeDns,
                          {"netsh.exe interface ipv4 delete route prefix=0.0.0.0/1 interface=23 nexthop=0.0.0.0 "
                           "store=active"})));
  // A failed plan must not stay counted as a live change, or the process-exit release would handle
  // it a second time.
  EXPECT_EQ(live_system_changes(), 0u);
}

// A route is recorded only once its add has succeeded. With entry 5 failing, six commands run and
// just the two server routes are deleted.
TEST_F(PlanFixture, FailureOfABypassRouteRemovesTheServerRoutes) {
  answer_with(kPlanCommands[5]);
  auto guard = apply_tun_routes(sys, windows_plan(), polling);
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(runner.lines(), concat(first(kPlanCommands, 6), first(kRollbackOfRoutesBeforeDns, 2)));
}

// The block is parsed when its turn comes, not before the plan starts. The listing, address,
// network profile and two server routes have therefore run already, five commands in all, and the
// server routes have to be rolled back.
TEST_F(PlanFixture, BadBypassBlockIsRefusedBeforeAnyCommandForIt) {
  auto plan = windows_plan();
  plan.bypass_routes = {"10.0.0.0/33"};
  answer_with();
  auto guard = apply_tun_routes(sys, plan, polling);
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error().display(), "io: CIDR `10.0.0.0/33` has invalid prefix length 33 (max 32)");
  EXPECT_EQ(runner.lines(), concat(first(kPlanCommands, 5), first(kRollbackOfRoutesBeforeDns, 2)));
}

// The first DNS server is set by index and then by alias. When both fail, the caller gets the
// error of the attempt by index, although the alias attempt came last.
TEST_F(PlanFixture, DnsFailingTwiceRemovesRoutesAndGivesTheFirstError) {
  const std::string by_alias = "netsh.exe interface ip set dns name=\"Tidewater\" static 10.7.0.1";
  answer_with(kPlanCommands[6], by_alias);
  auto guard = apply_tun_routes(sys, windows_plan(), polling);
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error().display(), "command failed (exit 1): " + kPlanCommands[6]);
  // Seven commands up to the failed DNS step, then the alias attempt, then the rollback. No half
  // default route exists yet, so none is deleted.
  EXPECT_EQ(runner.lines(), concat(first(kPlanCommands, 7), concat({by_alias}, kRollbackOfRoutesBeforeDns)));
}

// The second DNS server has the same fallback to the alias. One failure costs one extra command,
// so 13 run instead of 12, and the plan still succeeds.
TEST_F(PlanFixture, DnsRetryByAliasSucceeds) {
  answer_with(kPlanCommands[7]);
  auto guard = apply_tun_routes(sys, windows_plan(), polling);
  ASSERT_TRUE(guard.ok());
  const auto lines = runner.lines();
  EXPECT_EQ(lines[8], "netsh.exe interface ip add dns name=\"Tidewater\" 10.7.0.53 index=2");
  EXPECT_EQ(lines.size(), kPlanCommands.size() + 1);
}

// The DNS list is checked only when that step is reached, after the gateway routes are in place,
// so an empty list also has to trigger the rollback.
TEST_F(PlanFixture, NoDnsServer) {
  auto plan = windows_plan();
  plan.dns_servers.clear();
  answer_with();
  auto guard = apply_tun_routes(sys, plan, polling);
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error().display(), "io: TUN mode requires at least one DNS server");
  EXPECT_EQ(guard.error().io_error().kind(), base::IoErrorKind::InvalidInput);
  EXPECT_EQ(runner.lines(), concat(first(kPlanCommands, 6), kRollbackOfRoutesBeforeDns));
}

// The address comes before any route. When both attempts fail, the run ends after three commands
// with nothing to delete, and the network profile step is not reached.
TEST_F(PlanFixture, AddressFailingTwiceChangesNothing) {
  const std::string by_alias = "netsh.exe interface ip set address name=\"Tidewater\" static 10.7.0.2 255.255.255.0";
  answer_with(kPlanCommands[1], by_alias);
  auto guard = apply_tun_routes(sys, windows_plan(), polling);
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error().display(), "command failed (exit 1): " + kPlanCommands[1]);
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{kPlanCommands[0], kPlanCommands[1], by_alias}));
}

TEST_F(PlanFixture, AdapterFoundOnTheTenthListing) {
  runner.script([](const platform::Command&, std::size_t call) -> Reply {
    // Calls count from 0. Even calls cannot start the listing and odd ones list only the loopback
    // interface. Both count as "not there yet" and are tried again instead of ending the plan.
    if (call < 9) return call % 2 ? exits(0, "  1.......Software Loopback Interface 1\n") : testing::cannot_start(2);
    if (call == 9) return exits(1, kListing);  // the exit code of the listing is not looked at
    return std::nullopt;
  });
  auto guard = apply_tun_routes(sys, windows_plan(), polling);
  ASSERT_TRUE(guard.ok());
  // Ten listings have nine pauses between them, and none follows the successful one.
  EXPECT_EQ(pauses, 9);
}

TEST_F(PlanFixture, AdapterThatNeverAppears) {
  runner.script([](const platform::Command&, std::size_t) -> Reply { return exits(0, "no interfaces\n"); });
  auto guard = apply_tun_routes(sys, windows_plan(), polling);
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error().display(), "TUN adapter `Tidewater` did not appear in the Windows interface list");
  EXPECT_EQ(runner.calls().size(), 75u);
  // One less than the number of listings: after the last try the error is returned without another
  // wait.
  EXPECT_EQ(pauses, 74);
}

// The IPv6 blackhole is the one step whose failure does not undo the plan. Each failed add is
// reported on standard error, and the second is tried even though the first could not start.
TEST_F(PlanFixture, BlackholeThatCannotStartIsReportedAndSkipped) {
  runner.script([](const platform::Command& c, std::size_t) -> Reply {
    if (c.args == std::vector<std::string>{"PRINT", "-4"}) return exits(0, kListing);
    // The size check comes first so that a command with fewer than two arguments is not indexed
    // out of range.
    if (c.args.size() > 1 && c.args[1] == "ipv6") return testing::cannot_start(13);
    return std::nullopt;
  });
  // Error texts differ between systems, so the expected wording comes from the helper instead of
  // being fixed in the comparison.
  const std::string denied = velt::testing::os_text(13, "Permission denied");
  velt::testing::CapturedOutput capture;
  auto guard = apply_tun_routes(sys, windows_plan(), polling);
  const std::string err = capture.err();
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ(err,
            "[routes] using Windows interface 23 alias `Tidewater`\n"
            "[routes] IPv6 blackhole add ::/1 failed: " + denied + " (os error 13)\n"
            "[routes] IPv6 blackhole add 8000::/1 failed: " + denied + " (os error 13)\n");
  // The flag is set even though neither add ran, so it does not show that the blackhole routes are
  // in place.
  EXPECT_TRUE(guard->ipv6_blackhole());
}

// The process-wide release and the guard's own release share the same routes, and whichever comes
// first does the work.
TEST_F(PlanFixture, ProcessExitReleasesTheGuard) {
  answer_with();
  auto guard = apply_tun_routes(sys, windows_plan(), polling);
  ASSERT_TRUE(guard.ok());
  runner.clear();
  EXPECT_EQ(release_all_system_changes(), 1u);
  // Three gateway routes, two halves of the default route and two IPv6 blackhole routes make seven
  // deletes. The count stays at seven through the rest of the test, which shows that neither the
  // guard's later release nor the refused plan runs a command.
  EXPECT_EQ(runner.lines().size(), 7u);
  guard->release();
  EXPECT_EQ(runner.lines().size(), 7u);
  // A plan applied while the process releases is refused, running nothing.
  auto refused = apply_tun_routes(sys, windows_plan(), polling);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "io: system changes are being released");
  EXPECT_EQ(runner.lines().size(), 7u);
  // The refusal is process-wide state, so without this call later tests in the same process could
  // not apply a plan.
  reopen_system_changes();
}

// The same plan logic with the `ip` command set, on a runner of its own. The fixture lends only
// its polling settings.
TEST_F(PlanFixture, LinuxVocabularyRunsTheSamePlan) {
  ScriptedRunner linux_runner;
  linux_runner.script([](const platform::Command& c, std::size_t) -> Reply {
    if (c.args == std::vector<std::string>{"-o", "link", "show"}) {
      return exits(0, "1: lo: <LOOPBACK,UP> mtu 65536\n9: velt0: <POINTOPOINT,UP> mtu 1420\n");
    }
    return std::nullopt;
  });
  RouteSystem linux_sys{linux_runner, platform::linux_commands()};
  RoutePlan plan;
  plan.servers = {ip("203.0.113.7")};
  plan.bypass_routes = {"198.18.0.0/15"};
  // No DNS command follows from this on Linux, and there is no network profile step either, as the
  // expected list shows.
  plan.dns_servers = {ip("10.7.0.1")};
  plan.interface_name = "velt0";
  plan.gateway = v4("192.0.2.1");
  plan.tun_address = v4("10.7.0.2");
  plan.prefix_len = 24;
  velt::testing::CapturedOutput capture;
  auto guard = apply_tun_routes(linux_sys, plan, polling);
  // The message keeps its wording for both command sets. The index 9 comes from the `9: velt0:`
  // row, while the commands themselves name the device.
  EXPECT_EQ(capture.err(), "[routes] using Windows interface 9 alias `velt0`\n");
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ(linux_runner.lines(), (std::vector<std::string>{
                                      "ip -o link show",
                                      "ip -4 addr replace 10.7.0.2/24 dev velt0",
                                      "ip -4 route add 203.0.113.7/32 via 192.0.2.1 proto 118 metric 1",
                                      "ip -4 route add 198.18.0.0/15 via 192.0.2.1 proto 118 metric 1",
                                      "ip -4 route add 0.0.0.0/1 dev velt0 proto 118 metric 1",
                                      "ip -4 route add 128.0.0.0/1 dev velt0 proto 118 metric 1",
                                      "ip -6 route add blackhole ::/1 proto 118 metric 1",
                                      "ip -6 route add blackhole 8000::/1 proto 118 metric 1",
                                  }));
  linux_runner.clear();
  guard->release();
  // The deletes repeat the destination, next hop or device, and metric of each add, but leave out
  // `proto 118`.
  EXPECT_EQ(linux_runner.lines(), (std::vector<std::string>{
                                      "ip -4 route del 203.0.113.7/32 via 192.0.2.1 metric 1",
                                      "ip -4 route del 198.18.0.0/15 via 192.0.2.1 metric 1",
                                      "ip -4 route del 0.0.0.0/1 dev velt0 metric 1",
                                      "ip -4 route del 128.0.0.0/1 dev velt0 metric 1",
                                      "ip -6 route del blackhole ::/1 metric 1",
                                      "ip -6 route del blackhole 8000::/1 metric 1",
                                  }));
}

TEST(StaleCleanup, WindowsRowsAreDeletedAndTheDefaultRouteIsLeft) {
  ScriptedRunner runner;
  runner.script([](const platform::Command&, std::size_t call) -> Reply {
    if (call == 0) {
      return exits(0,
                   "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.10     25\r\n"
                   "          0.0.0.0        128.0.0.0         On-link          10.7.0.2      1\r\n"
                   "          0.0.0.0        128.0.0.0         On-link          10.7.0.2      1\r\n"
                   "        128.0.0.0        128.0.0.0        10.7.0.1          10.7.0.2      1\r\n");
    }
    return exits(1);  // failures are ignored
  });
  RouteSystem sys{runner, platform::windows_commands()};
  velt::testing::CapturedOutput capture;
  cleanup_stale_split_routes(sys, v4("10.7.0.2"), "Tidewater");
  EXPECT_EQ(capture.err(), "");
  EXPECT_EQ(runner.lines(),
            (std::vector<std::string>{
                "route.exe PRINT -4",
                "netsh.exe interface ipv4 delete route prefix=0.0.0.0/1 interface=Tidewater nexthop=0.0.0.0 store=active",
                "route.exe delete 0.0.0.0 mask 128.0.0.0 0.0.0.0",
                "route.exe delete 128.0.0.0 mask 128.0.0.0 10.7.0.1",
                "netsh.exe interface ipv6 show route",
            }));
}

// The IPv4 listing gets the default empty answer here, so only the IPv6 part has work to do. The
// `::/1` and `8000::/1` rows are deleted with index 1 from the table, and the `::/0` row on
// interface 12 is kept.
TEST(StaleCleanup, WindowsRemovesTheIpv6BlackHoleOfAnEarlierRun) {
  ScriptedRunner runner;
  runner.script([](const platform::Command& c, std::size_t) -> Reply {
    if (c.joined() == "netsh.exe interface ipv6 show route") {
      return exits(0,
                   "Publish  Type      Met  Prefix                    Idx  Gateway/Interface Name\r\n"
                   "-------  --------  ---  ------------------------  ---  ------------------------\r\n"
                   "No       Manual    1    ::/1                      1    Loopback Pseudo-Interface 1\r\n"
                   "No       Manual    1    8000::/1                  1    Loopback Pseudo-Interface 1\r\n"
                   "No       Manual    256  ::/0                      12   fe80::1\r\n");
    }
    return std::nullopt;
  });
  RouteSystem sys{runner, platform::windows_commands()};
  velt::testing::CapturedOutput capture;
  cleanup_stale_split_routes(sys, v4("10.7.0.2"), "Tidewater");
  EXPECT_EQ(capture.err(), "");
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{
                                "route.exe PRINT -4",
                                "netsh.exe interface ipv6 show route",
                                "netsh.exe interface ipv6 delete route ::/1 1",
                                "netsh.exe interface ipv6 delete route 8000::/1 1",
                            }));
}

TEST(StaleCleanup, LinuxCleansBothFamilies) {
  ScriptedRunner runner;
  runner.script([](const platform::Command& c, std::size_t) -> Reply {
    if (c.args == std::vector<std::string>{"-4", "route", "show"}) {
      return exits(0, "default via 192.0.2.1 dev p0\n0.0.0.0/1 dev velt0 proto 118 scope link metric 1\n"
                      "203.0.113.7 via 192.0.2.1 dev p0 proto 118 metric 1\n");
    }
    if (c.args == std::vector<std::string>{"-6", "route", "show"}) {
      return exits(0, "blackhole ::/1 dev lo proto 118 metric 1 pref medium\n"
                      "blackhole 8000::/1 dev lo proto 118 metric 1 pref medium\n");
    }
    return std::nullopt;
  });
  RouteSystem sys{runner, platform::linux_commands()};
  velt::testing::CapturedOutput capture;
  cleanup_stale_split_routes(sys, v4("10.7.0.2"), "velt0");
  EXPECT_EQ(capture.err(), "");
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{
                                "ip -4 route show",
                                "ip -4 route del 0.0.0.0/1 dev velt0 metric 1",
                                "ip -4 route del 0.0.0.0/1 via 0.0.0.0 metric 1",
                                "ip -4 route del 203.0.113.7/32 via 192.0.2.1 metric 1",
                                "ip -6 route show",
                                "ip -6 route del blackhole ::/1 metric 1",
                                "ip -6 route del blackhole 8000::/1 metric 1",
                            }));
}

// If the first listing cannot be started, the cleanup ends there without trying the IPv6 listing.
// A delete that runs and exits with an error does not stop it in this way.
TEST(StaleCleanup, ListingThatCannotRunStops) {
  ScriptedRunner runner;
  runner.script([](const platform::Command&, std::size_t) -> Reply { return testing::cannot_start(2); });
  RouteSystem sys{runner, platform::windows_commands()};
  cleanup_stale_split_routes(sys, v4("10.7.0.2"), "Tidewater");
  EXPECT_EQ(runner.calls().size(), 1u);
}

TEST(CidrAddress, Parsing) {
  EXPECT_EQ(parse_cidr_address("10.7.0.2/24"), v4("10.7.0.2"));
  EXPECT_EQ(parse_cidr_address("10.7.0.2"), v4("10.7.0.2"));
  // Only the text before the first slash is parsed. What follows is not checked, so `/x/y` is
  // accepted just like `/24`.
  EXPECT_EQ(parse_cidr_address("10.7.0.2/x/y"), v4("10.7.0.2"));
  // Each entry fails for its own reason: no text, no address before the slash, three octets, an
  // IPv6 address, a leading zero, a space before the slash, and letters. The result is then empty,
  // and nothing is thrown.
  for (const char* bad : {"", "/24", "10.7.0/24", "fd00::2/64", "010.7.0.2/24", "10.7.0.2 /24", "a.b.c.d"}) {
    EXPECT_FALSE(parse_cidr_address(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace velt::tun
