// The console handler's action: every console event that ends the process
// undoes every system change before the handler returns (the process may end
// the moment it has returned), and a second event waits for the release
// that is already running.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "velt/client/vpn/tun_startup.hpp"
#include "velt/platform/console_events.hpp"
#include "velt/tun/system_changes.hpp"

namespace velt::client {
namespace {

TEST(ConsoleEnd, EveryEndingEventReleasesBeforeTheHandlerReturns) {
  for (const std::uint32_t code : {0u, 1u, 2u, 5u, 6u}) {
    bool undone = false;
    ASSERT_NE(tun::register_system_change([&] { undone = true; }), 0u) << code;
    EXPECT_TRUE(platform::handle_console_control(code, release_before_console_end)) << code;
    EXPECT_TRUE(undone) << code;
    EXPECT_EQ(tun::live_system_changes(), 0u) << code;
    EXPECT_TRUE(tun::system_changes_releasing()) << code;
    tun::reopen_system_changes();
  }
}

TEST(ConsoleEnd, OtherCodesLeaveTheChangesInPlace) {
  for (const std::uint32_t code : {3u, 4u, 7u, 0xFFFFFFFFu}) {
    bool undone = false;
    const auto token = tun::register_system_change([&] { undone = true; });
    EXPECT_FALSE(platform::handle_console_control(code, release_before_console_end)) << code;
    EXPECT_FALSE(undone) << code;
    EXPECT_EQ(tun::live_system_changes(), 1u) << code;
    EXPECT_FALSE(tun::system_changes_releasing()) << code;
    EXPECT_TRUE(tun::take_system_change(token)) << code;
  }
}

TEST(ConsoleEnd, ASecondEventReturnsOnlyOnceTheFirstReleaseHasEnded) {
  std::mutex mu;
  std::condition_variable cv;
  bool undo_started = false;
  bool let_undo_end = false;
  std::atomic<bool> undo_ended{false};
  tun::register_system_change([&] {
    std::unique_lock lock(mu);
    undo_started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return let_undo_end; });
    undo_ended = true;
  });
  // Ctrl-C's release is under way ...
  std::thread ctrl_c([] { (void)platform::handle_console_control(0, release_before_console_end); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return undo_started; }));
  }
  // ... when the console window is closed: the close's handler must not
  // return (which ends the process) before the undo has run.
  std::atomic<bool> close_returned{false};
  bool ended_when_close_returned = false;
  std::thread close([&] {
    (void)platform::handle_console_control(2, release_before_console_end);
    ended_when_close_returned = undo_ended.load();
    close_returned = true;
  });
  {
    std::unique_lock lock(mu);
    // A bounded look for an early return: with the release held it must
    // not come.
    EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return close_returned.load(); }));
    let_undo_end = true;
  }
  cv.notify_all();
  ctrl_c.join();
  close.join();
  EXPECT_TRUE(ended_when_close_returned);
  tun::reopen_system_changes();
}

}  // namespace
}  // namespace velt::client
