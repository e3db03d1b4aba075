#include "velt/platform/direct_connect.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "silent_listener.hpp"
#include "velt/platform/direct_socket.hpp"
#include "velt_testing.hpp"

namespace velt::platform {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(DirectConnectLimit, TheSystemsOwnOrTwentyOneSeconds) {
  EXPECT_LE(direct_connect_limit(), 21s);
  EXPECT_EQ(direct_connect_limit(), std::min<std::chrono::seconds>(system_connect_limit(), 21s));
#ifdef __linux__
  // The kernel's default of 6 SYN retries allows 1 + 2 + ... + 64 s.
  std::ifstream retries("/proc/sys/net/ipv4/tcp_syn_retries");
  int n = 0;
  if (retries >> n && n == 6) {
    EXPECT_EQ(system_connect_limit(), 127s);
  }
#endif
}

// A connect that meets silence waits until the limit on the clock, not a
// moment less, and then ends with a timeout; an answered or refused connect
// ends with its own outcome and leaves no alarm behind.
TEST(DirectConnect, EndsAtTheLimitOrWithItsOwnOutcome) {
  base::ManualClock clock;
  velt::testing::run_async_test(1, 20s, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    velt::testing::SilentListener silent(ex);
    tcp::socket waiting(ex);
    auto silent_connect =
        velt::testing::spawn(ex, connect_within_limit(waiting, silent.acceptor.local_endpoint(), clock));
    std::function<bool()> armed = [&] { return clock.pending_alarms() == 1; };
    EXPECT_TRUE(co_await velt::testing::yield_until(armed));

    tcp::acceptor open(ex, {asio::ip::make_address_v4("127.0.0.1"), 0});
    tcp::socket answered(ex);
    // No error, in whichever category the platform reports success.
    const std::error_code answered_ec = co_await connect_within_limit(answered, open.local_endpoint(), clock);
    EXPECT_FALSE(answered_ec) << answered_ec.message();
    EXPECT_TRUE(answered.is_open());
    const auto refused_port = open.local_endpoint().port();
    open.close();
    tcp::socket refused(ex);
    EXPECT_EQ(co_await connect_within_limit(refused, {asio::ip::make_address_v4("127.0.0.1"), refused_port}, clock),
              std::error_code(asio::error::connection_refused));
    EXPECT_EQ(clock.pending_alarms(), 1u) << "only the silent connect still waits";

    clock.advance(direct_connect_limit() - 1s);
    EXPECT_EQ(clock.pending_alarms(), 1u) << "the limit is not up yet";
    EXPECT_FALSE(silent_connect.done());
    clock.advance(1s);
    EXPECT_EQ(co_await silent_connect.join(), std::error_code(asio::error::timed_out));
    EXPECT_EQ(clock.pending_alarms(), 0u);
  });
}

}  // namespace
}  // namespace velt::platform
