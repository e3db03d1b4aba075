// The route code against the kernel, inside network namespaces the tests
// make: the test thread moves into a fresh namespace with a veth link to a
// second namespace (the "physical" network, gateway 192.0.2.1) and a tun
// device velt0; nothing outside those namespaces is touched.

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "captured_output.hpp"
#include "velt/platform/direct_connect.hpp"
#include "velt/tun/gateway_egress.hpp"
#include "velt/tun/route_plan.hpp"
#include "velt/tun/system_routes.hpp"
#include "velt_testing.hpp"
#include "real_clock.hpp"

namespace velt::tun {
namespace {

using platform::OutputMode;

const asio::ip::address_v4 kGateway = asio::ip::make_address_v4("192.0.2.1");
const asio::ip::address_v4 kServer = asio::ip::make_address_v4("198.51.100.10");
const asio::ip::address_v4 kResolver = asio::ip::make_address_v4("198.51.100.53");
constexpr std::uint16_t kEchoPort = 8081;

// Runs a command of the test's own set-up; its output, or a failure.
std::string run(std::vector<std::string> argv) {
  platform::Command c{argv[0], {argv.begin() + 1, argv.end()}};
  auto r = platform::system_command_runner().run(c, OutputMode::Keep);
  EXPECT_TRUE(r.ok()) << c.joined();
  if (!r.ok()) return {};
  EXPECT_EQ(r->exit_code, 0) << c.joined();
  return r->output;
}

std::string routes4() { return run({"ip", "-4", "route", "show"}); }
std::string routes6() { return run({"ip", "-6", "route", "show"}); }

bool has_line(const std::string& listing, const std::string& line) {
  return ("\n" + listing).find("\n" + line + "\n") != std::string::npos;
}

// The calling thread in a fresh network namespace until destruction.
class ThreadNamespace {
 public:
  ThreadNamespace() {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && ::unshare(CLONE_NEWNET) == 0;
  }
  ~ThreadNamespace() {
    if (entered_) ::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  bool entered() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

// The far side: its own namespace on a thread, with the gateway address on
// the veth peer, a TCP echo server and a one-record DNS server.
class FarSide {
 public:
  explicit FarSide(const std::string& peer) {
    std::promise<pid_t> tid;
    auto tid_ready = tid.get_future();
    std::promise<void> moved;
    auto moved_ready = moved.get_future();
    thread_ = std::thread([this, peer, &tid, &moved_ready] {
      ThreadNamespace ns;
      if (!ns.entered()) {
        tid.set_value(-1);
        return;
      }
      tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
      moved_ready.wait();
      run({"ip", "link", "set", "lo", "up"});
      run({"ip", "addr", "add", "192.0.2.1/24", "dev", peer});
      run({"ip", "link", "set", peer, "up"});
      run({"ip", "addr", "add", kServer.to_string() + "/32", "dev", "lo"});
      run({"ip", "addr", "add", kResolver.to_string() + "/32", "dev", "lo"});
      asio::ip::tcp::acceptor acceptor(ctx_, {kServer, kEchoPort});
      asio::ip::udp::socket dns(ctx_, {kResolver, 53});
      asio::co_spawn(ctx_, echo(std::move(acceptor)), asio::detached);
      asio::co_spawn(ctx_, answer(std::move(dns)), asio::detached);
      ready_.set_value();
      auto guard = asio::make_work_guard(ctx_);
      ctx_.run();
    });
    const pid_t t = tid_ready.get();
    if (t > 0) run({"ip", "link", "set", peer, "netns", std::to_string(t)});
    moved.set_value();
    if (t > 0) {
      ready_.get_future().wait();
      ok_ = true;
    }
  }
  ~FarSide() {
    ctx_.stop();
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  static asio::awaitable<void> echo(asio::ip::tcp::acceptor acceptor) {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), echo_one(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> echo_one(asio::ip::tcp::socket s) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
  // Answers every A question with the echo server's address.
  static asio::awaitable<void> answer(asio::ip::udp::socket s) {
    std::array<std::uint8_t, 512> buf;
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from,
                                                   asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      base::Bytes reply(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      reply[2] = 0x81;
      reply[3] = 0x80;
      reply[7] = 1;
      const auto a = kServer.to_bytes();
      reply.insert(reply.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, a[0], a[1], a[2], a[3]});
      co_await s.async_send_to(asio::buffer(reply), from, asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

  asio::io_context ctx_;
  std::promise<void> ready_;
  std::thread thread_;
  bool ok_ = false;
};

// The near side: this thread's namespace with p0 (192.0.2.2/24, default via
// 192.0.2.1) and the tun device velt0 (10.7.0.2/24) held open so it has a
// carrier.
struct NamespaceFixture : ::testing::Test {
  std::unique_ptr<ThreadNamespace> ns;
  std::unique_ptr<FarSide> far;
  int tun_fd = -1;
  RouteSystem sys = native_route_system({});
  // Route commands act on the namespace of the thread that runs them: these
  // threads are made inside the test's namespace.
  std::unique_ptr<asio::thread_pool> route_workers;

  void SetUp() override {
    ns = std::make_unique<ThreadNamespace>();
    if (!ns->entered()) GTEST_SKIP() << "network namespaces are unavailable";
    route_workers = std::make_unique<asio::thread_pool>(2);
    sys.workers = route_workers->get_executor();
    run({"ip", "link", "set", "lo", "up"});
    run({"ip", "link", "add", "p0", "type", "veth", "peer", "name", "p1"});
    run({"ip", "addr", "add", "192.0.2.2/24", "dev", "p0"});
    run({"ip", "link", "set", "p0", "up"});
    far = std::make_unique<FarSide>("p1");
    ASSERT_TRUE(far->ok());
    run({"ip", "route", "add", "default", "via", "192.0.2.1"});
    run({"ip", "tuntap", "add", "dev", "velt0", "mode", "tun"});
    tun_fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tun_fd, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "velt0", IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    ASSERT_EQ(::ioctl(tun_fd, TUNSETIFF, &ifr), 0);
    run({"ip", "link", "set", "velt0", "up"});
    run({"ip", "addr", "add", "10.7.0.2/24", "dev", "velt0"});
  }

  void TearDown() override {
    if (route_workers) route_workers->join();
    if (tun_fd >= 0) ::close(tun_fd);
    far.reset();
    ns.reset();
  }

  RoutePlan plan() const {
    RoutePlan p;
    p.servers = {asio::ip::make_address("203.0.113.7"), asio::ip::make_address("2001:db8::1")};
    p.bypass_routes = {"198.18.0.0/15"};
    p.dns_servers = {asio::ip::make_address("10.7.0.1")};
    p.interface_name = "velt0";
    p.gateway = kGateway;
    p.tun_address = asio::ip::make_address_v4("10.7.0.2");
    p.prefix_len = 24;
    return p;
  }
};

TEST_F(NamespaceFixture, GatewayIsFound) {
  EXPECT_EQ(task_route_print_gateway(sys), kGateway);
  run({"ip", "route", "del", "default"});
  EXPECT_EQ(task_route_print_gateway(sys), std::nullopt);
}

TEST_F(NamespaceFixture, PlanInstallsItsRoutesAndTheGuardRemovesExactlyThem) {
  const std::string before4 = routes4();
  const std::string before6 = routes6();
  auto guard = apply_tun_routes(sys, plan());
  ASSERT_TRUE(guard.ok()) << guard.error().display();
  const std::string during4 = routes4();
  EXPECT_TRUE(has_line(during4, "0.0.0.0/1 dev velt0 proto 118 scope link metric 1 ")) << during4;
  EXPECT_TRUE(has_line(during4, "128.0.0.0/1 dev velt0 proto 118 scope link metric 1 ")) << during4;
  EXPECT_TRUE(has_line(during4, "203.0.113.7 via 192.0.2.1 dev p0 proto 118 metric 1 ")) << during4;
  EXPECT_TRUE(has_line(during4, "198.18.0.0/15 via 192.0.2.1 dev p0 proto 118 metric 1 ")) << during4;
  const std::string during6 = routes6();
  EXPECT_NE(during6.find("blackhole ::/1 dev lo proto 118 metric 1"), std::string::npos) << during6;
  EXPECT_NE(during6.find("blackhole 8000::/1 dev lo proto 118 metric 1"), std::string::npos) << during6;
  EXPECT_NE(run({"ip", "-4", "route", "get", "198.51.100.10"}).find("dev velt0"), std::string::npos);

  guard->release();
  EXPECT_EQ(routes4(), before4);
  EXPECT_EQ(routes6(), before6);
}

TEST_F(NamespaceFixture, ProcessExitPathReleasesThePlan) {
  const std::string before4 = routes4();
  auto guard = apply_tun_routes(sys, plan());
  ASSERT_TRUE(guard.ok()) << guard.error().display();
  EXPECT_NE(routes4(), before4);
  EXPECT_EQ(release_all_system_changes(), 1u);
  EXPECT_EQ(routes4(), before4);
  reopen_system_changes();
}

TEST_F(NamespaceFixture, FailingStepLeavesTheTableAsItWas) {
  const std::string before4 = routes4();
  auto bad = plan();
  bad.bypass_routes = {"198.18.0.0/15", "abc/32"};  // the kernel refuses the second
  auto refused = apply_tun_routes(sys, bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "command failed (exit 1): ip -4 route add abc/32 via 192.0.2.1 proto 118 metric 1");
  EXPECT_EQ(routes4(), before4);

  // A half-default that is already there (not ours) makes the second
  // half-default fail; ours are removed and the foreign one stays.
  run({"ip", "-4", "route", "add", "128.0.0.0/1", "dev", "velt0", "metric", "1"});
  const std::string with_foreign = routes4();
  auto clash = apply_tun_routes(sys, plan());
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().display(), "command failed (exit 2): ip -4 route add 128.0.0.0/1 dev velt0 proto 118 metric 1");
  EXPECT_EQ(routes4(), with_foreign);
}

TEST_F(NamespaceFixture, StaleHalfDefaultsOfAKilledRunAreRemoved) {
  const std::string before4 = routes4();
  run({"ip", "-4", "route", "add", "0.0.0.0/1", "dev", "velt0", "metric", "1"});
  run({"ip", "-4", "route", "add", "128.0.0.0/1", "dev", "velt0", "metric", "1"});
  run({"ip", "-4", "route", "add", "0.0.0.0/1", "via", "192.0.2.1", "dev", "p0", "metric", "7"});
  velt::testing::CapturedOutput capture;
  cleanup_stale_split_routes(sys, asio::ip::make_address_v4("10.7.0.2"), "velt0");
  EXPECT_EQ(capture.err(), "");
  const std::string after = routes4();
  EXPECT_FALSE(has_line(after, "0.0.0.0/1 dev velt0 scope link metric 1 ")) << after;
  EXPECT_FALSE(has_line(after, "128.0.0.0/1 dev velt0 scope link metric 1 ")) << after;
  EXPECT_TRUE(has_line(after, "0.0.0.0/1 via 192.0.2.1 dev p0 metric 7 ")) << after;
  EXPECT_TRUE(has_line(after, "default via 192.0.2.1 dev p0 ")) << after;
}

TEST_F(NamespaceFixture, RoutesThroughTheGatewayOfAKilledRunAreRemoved) {
  // What a run killed outright leaves: its server route and a host route of
  // a direct connection, both made by its own commands; beside them a route
  // of the same shape that another program made.
  for (const char* cidr : {"203.0.113.7/32", "198.51.100.77/32"}) {
    const auto target = parse_ipv4_cidr(cidr);
    ASSERT_TRUE(target.ok());
    ASSERT_TRUE(run_command(sys, sys.commands.route(platform::RouteChange::Add, *target, "192.0.2.1")).ok());
  }
  run({"ip", "-4", "route", "add", "198.51.100.78/32", "via", "192.0.2.1", "metric", "1"});
  velt::testing::CapturedOutput capture;
  cleanup_stale_split_routes(sys, asio::ip::make_address_v4("10.7.0.2"), "velt0");
  EXPECT_EQ(capture.err(), "");
  const std::string after = routes4();
  EXPECT_EQ(after.find("203.0.113.7"), std::string::npos) << after;
  EXPECT_EQ(after.find("198.51.100.77"), std::string::npos) << after;
  EXPECT_TRUE(has_line(after, "198.51.100.78 via 192.0.2.1 dev p0 metric 1 ")) << after;
  // The plan applies again over what the cleanup left.
  auto guard = apply_tun_routes(sys, plan());
  EXPECT_TRUE(guard.ok()) << guard.error().display();
}

TEST_F(NamespaceFixture, Ipv6BlackHoleOfAKilledRunIsRemovedAndAddsAgainQuietly) {
  const std::string before6 = routes6();
  // What a run killed outright leaves: the black hole, with the client's mark.
  add_ipv6_blackhole(sys);
  ASSERT_NE(routes6(), before6);
  run({"ip", "-6", "route", "add", "blackhole", "2001:db8::/32", "metric", "1"});  // another program's
  velt::testing::CapturedOutput capture;
  cleanup_stale_split_routes(sys, asio::ip::make_address_v4("10.7.0.2"), "velt0");
  const std::string after = routes6();
  EXPECT_EQ(after.find("blackhole ::/1"), std::string::npos) << after;
  EXPECT_EQ(after.find("blackhole 8000::/1"), std::string::npos) << after;
  EXPECT_NE(after.find("blackhole 2001:db8::/32"), std::string::npos) << after;
  EXPECT_EQ(capture.err(), "");
  // The next plan adds it again, once.
  auto guard = apply_tun_routes(sys, plan());
  ASSERT_TRUE(guard.ok()) << guard.error().display();
  const std::string again = routes6();
  EXPECT_EQ(again.find("blackhole ::/1"), again.rfind("blackhole ::/1")) << again;
  guard->release();
  run({"ip", "-6", "route", "del", "blackhole", "2001:db8::/32", "metric", "1"});
  EXPECT_EQ(routes6(), before6);
}

using Connected = base::Result<asio::ip::tcp::socket, base::IoError>;

// A connect to run beside others: its outcome as a value that can be empty,
// as a spawned task's must.
asio::awaitable<std::optional<Connected>> in_background(asio::awaitable<Connected> connect) {
  co_return co_await std::move(connect);
}

// Whether the table sends other programs' packets to `address` into the tun.
bool table_sends_into_the_tun(const asio::ip::address_v4& address) {
  return run({"ip", "-4", "route", "get", address.to_string()}).find("dev velt0") != std::string::npos;
}

// The connect's socket is tied to the physical interface, so it needs no host
// route: while it connects, and after, the table still sends every other
// program's packets to the address into the tun, where connections the
// adapter carries to it must stay.
TEST_F(NamespaceFixture, TiedDirectConnectLeavesTheTableToTheAdapter) {
  auto guard = apply_tun_routes(sys, plan());
  ASSERT_TRUE(guard.ok()) << guard.error().display();
  const std::string planned = routes4();
  asio::thread_pool pool(2);
  const std::vector<asio::ip::udp::endpoint> resolvers = {{kResolver, 53}};
  base::ManualClock clock;
  velt::testing::run_async_test(2, std::chrono::seconds(60), [&]() -> asio::awaitable<void> {
    // An address of the far side's subnet that nobody holds: its SYNs are
    // dropped, so the connect waits for its limit.
    const asio::ip::address_v4 silent = asio::ip::make_address_v4("198.51.100.11");
    auto ex = co_await asio::this_coro::executor;
    auto waiting = velt::testing::spawn(
        ex, in_background(connect_via_physical_gateway(pool.get_executor(), sys, {silent, kEchoPort}, kGateway, clock)));
    std::function<bool()> connecting = [&] { return clock.pending_alarms() == 1; };
    EXPECT_TRUE(co_await velt::testing::yield_until(connecting));
    EXPECT_EQ(routes4(), planned);
    EXPECT_TRUE(table_sends_into_the_tun(silent));
    clock.advance(platform::direct_connect_limit());
    auto timed_out = std::move(*co_await waiting.join());
    EXPECT_FALSE(timed_out.ok());
    if (!timed_out.ok()) {
      EXPECT_EQ(timed_out.error().kind(), base::IoErrorKind::TimedOut) << timed_out.error().display();
    }

    auto direct = co_await connect_via_physical_gateway(pool.get_executor(), sys, {kServer, kEchoPort}, kGateway,
                                                        clock);
    EXPECT_TRUE(direct.ok()) << (direct.ok() ? "" : direct.error().display());
    if (!direct.ok()) co_return;
    EXPECT_EQ(routes4(), planned);
    EXPECT_TRUE(table_sends_into_the_tun(kServer));
    // The connection carries data both ways through the physical interface.
    std::string sent(1 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 + 7);
    std::string got(sent.size(), '\0');
    auto reader = [&]() -> asio::awaitable<void> {
      co_await asio::async_read(*direct, asio::buffer(got), asio::use_awaitable);
    };
    auto read_done = asio::co_spawn(ex, reader(), asio::use_awaitable);
    co_await asio::async_write(*direct, asio::buffer(sent), asio::use_awaitable);
    co_await std::move(read_done);
    EXPECT_TRUE(got == sent);

    // A name, resolved through a socket tied to the interface as well.
    auto named = co_await connect_target_via_physical_gateway(pool.get_executor(), sys,
                                                              net::TargetAddr::from_domain("echo.test"), kEchoPort,
                                                              kGateway, clock, resolvers);
    EXPECT_TRUE(named.ok()) << (named.ok() ? "" : named.error().display());
    if (named.ok()) {
      co_await asio::async_write(*named, asio::buffer("hello", 5), asio::use_awaitable);
      char back[5];
      co_await asio::async_read(*named, asio::buffer(back), asio::use_awaitable);
      EXPECT_EQ(std::string(back, 5), "hello");
    }
  });
  pool.join();
  const std::string table = routes4();
  EXPECT_EQ(table.find("198.51.100."), std::string::npos) << table;
}

// Twenty connections to one server at once, as a browser opens them: all
// are made and carry their data, and the table is left as the plan made it.
TEST_F(NamespaceFixture, ParallelDirectConnectsToOneServerAllCarryData) {
  auto guard = apply_tun_routes(sys, plan());
  ASSERT_TRUE(guard.ok()) << guard.error().display();
  asio::thread_pool pool(2);
  constexpr int kConnects = 20;
  int intact = 0;
  velt::testing::run_async_test(2, std::chrono::seconds(60), [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<velt::testing::Spawned<std::optional<Connected>>> connects;
    for (int i = 0; i < kConnects; ++i) {
      connects.push_back(velt::testing::spawn(
          ex, in_background(connect_via_physical_gateway(pool.get_executor(), sys, {kServer, kEchoPort}, kGateway,
                                                         velt::testing::real_clock()))));
    }
    for (int i = 0; i < kConnects; ++i) {
      auto r = std::move(*co_await connects[i].join());
      EXPECT_TRUE(r.ok()) << i << ": " << (r.ok() ? "" : r.error().display());
      if (!r.ok()) continue;
      const std::string sent = "connection " + std::to_string(i);
      co_await asio::async_write(*r, asio::buffer(sent), asio::use_awaitable);
      std::string got(sent.size(), '\0');
      co_await asio::async_read(*r, asio::buffer(got), asio::use_awaitable);
      intact += got == sent;
    }
  });
  EXPECT_EQ(intact, kConnects);
  pool.join();
  const std::string table = routes4();
  EXPECT_EQ(table.find("198.51.100."), std::string::npos) << table;
}

TEST_F(NamespaceFixture, RefusedDirectConnectLeavesNoRoute) {
  asio::thread_pool pool(1);
  const std::string before4 = routes4();
  velt::testing::run_async_test(1, std::chrono::seconds(60), [&]() -> asio::awaitable<void> {
    auto r = co_await connect_via_physical_gateway(pool.get_executor(), sys, {kServer, 9}, kGateway,
                                                   velt::testing::real_clock());
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), base::IoErrorKind::ConnectionRefused);
    }
  });
  pool.join();
  EXPECT_EQ(routes4(), before4);
}

}  // namespace
}  // namespace velt::tun
