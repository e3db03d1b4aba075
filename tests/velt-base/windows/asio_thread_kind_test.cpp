// Asio's headers come first here on purpose: nothing has brought <pthread.h>
// yet, and without the build's choice this file would see Asio's Windows
// thread class while the files that include <thread> first see the POSIX one.
#include <asio/detail/thread.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <system_error>
#include <type_traits>

#include <gtest/gtest.h>

namespace velt::base {
namespace {

static_assert(std::is_same_v<asio::detail::thread, asio::detail::posix_thread>,
              "every file must see the same Asio thread class");

// A timer starts the io_context's timer thread in this file, and the context
// joins it when it goes; with two thread classes in the program the join
// read the other class's fields as handles and hung.
TEST(AsioThreadKind, TimerThreadStartedHereIsJoinedAtTheEnd) {
  bool fired = false;
  {
    asio::io_context io;
    asio::steady_timer timer(io, std::chrono::milliseconds(1));
    timer.async_wait([&](std::error_code ec) { fired = !ec; });
    io.run();
  }
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace velt::base
