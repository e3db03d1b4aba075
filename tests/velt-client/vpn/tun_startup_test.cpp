// VPN start-up on a packet driver that never gives an adapter: the failure
// is reported with its line, nothing reports the adapter active and no route
// is set up.

#include <memory>
#include <string>
#include <string_view>

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "../../velt-tun/scripted_runner.hpp"
#include "captured_output.hpp"
#include "process_handles.hpp"
#include "velt/client/context/startup_context.hpp"
#include "velt/client/vpn/tun_startup.hpp"
#include "velt/platform/system_commands.hpp"
#include "velt_testing.hpp"

namespace velt::client {
namespace {

using namespace std::chrono_literals;

// Refuses every open and create of an adapter.
class NoAdapterDriver final : public platform::PacketDriver {
 public:
  base::Result<std::shared_ptr<platform::PacketAdapter>, std::string> open_adapter(std::string_view) override {
    ++attempts;
    return base::err(std::string("no such adapter"));
  }
  base::Result<std::shared_ptr<platform::PacketAdapter>, std::string> create_adapter(std::string_view) override {
    ++attempts;
    return base::err(std::string("cannot create"));
  }
  platform::DriverVersion running_driver_version() override { return {0x0000000E, {}}; }
  // Counts opens and creates together, so the test can prove that start-up reached the driver
  // without fixing which call it makes or how often.
  int attempts = 0;
};

TEST(TunStartup, AnAdapterThatCannotBeOpenedEndsStartUpWithItsLine) {
  base::ManualClock clock;
  StartupContext context(clock);
  tun::testing::ScriptedRunner runner;
  asio::thread_pool route_threads{1};
  auto driver = std::make_shared<NoAdapterDriver>();
  auto config = std::make_shared<RuntimeConfig>();
  TunConfig tun;
  // The expected error line below quotes this name, so the two must change together.
  tun.interface_name = "velt0";
  // Route commands go to the scripted runner, whose recorded lines are checked at the end, and the
  // owner resolver factory returns a null pointer.
  TunSystem system{.driver = driver,
                   .routes = tun::RouteSystem{runner, platform::windows_commands(), route_threads.get_executor()},
                   .polling = {},
                   .classifiers = &plain_traffic_classifiers(),
                   .make_owner_resolver = [] { return std::shared_ptr<OwnerProcessResolver>(); }};
  const TunModeHandles handles{std::make_shared<UpstreamTable>(), config, std::make_shared<routing::RuleSet>(),
                               std::make_shared<dns::FakeIpPool>(16, 30)};
  velt::testing::CapturedOutput capture;
  EXPECT_TRUE(velt::testing::run_async_test(1, 20s, [&]() -> asio::awaitable<void> {
    co_await start_tun_mode(tun, handles, system, context);
  }));
  // Joining waits for work already handed to the route thread, so the output and the runner's
  // lines are complete, and no longer being written by it, when they are read below.
  route_threads.join();
  const std::string err = capture.err();
  // The match stops after the colon, which leaves open which of the driver's two messages follows
  // as the cause.
  EXPECT_NE(err.find("tun: failed to open WinTun adapter `velt0`: "), std::string::npos) << err;
  EXPECT_GT(driver->attempts, 0);
  EXPECT_EQ(capture.out().find("active"), std::string::npos);
  // The spaces around the word keep a longer word such as "address" from matching. Commands
  // without it are allowed, and an empty list passes too.
  for (const auto& line : runner.lines()) {
    EXPECT_EQ(line.find(" add "), std::string::npos) << "no route is set up: " << line;
  }
}

}  // namespace
}  // namespace velt::client
