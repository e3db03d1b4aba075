/*
 * Checks on a manual clock that a deadline calls back once when its time comes, and not at all
 * after it is disarmed or destroyed. The callbacks go through the context's executor, so an
 * advance of the clock is followed by ctx.run().
 */
#include "inbound/deadline.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace velt::client {
namespace {

using namespace std::chrono_literals;

TEST(Deadline, FiresOnceWhenArmedAndNeverAfterDisarm) {
  asio::io_context ctx;
  base::ManualClock clock;
  int fired = 0, disarmed_fired = 0;
  Deadline armed(
      ctx.get_executor(), 10ms, [&] { ++fired; }, clock);
  auto disarmed = std::make_unique<Deadline>(
      ctx.get_executor(), 10ms, [&] { ++disarmed_fired; }, clock);
  disarmed->disarm();
  // A deadline destroyed while armed never fires either.
  int dropped_fired = 0;
  {
    Deadline dropped(
        ctx.get_executor(), 10ms, [&] { ++dropped_fired; }, clock);
  }
  clock.advance(9ms);
  ctx.run();
  // run() leaves the context stopped once it has no work, so without restart() the next run()
  // would return at once.
  ctx.restart();
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(armed.expired());
  clock.advance(1ms);
  ctx.run();
  clock.advance(50ms);
  ctx.restart();
  ctx.run();
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(armed.expired());
  EXPECT_EQ(disarmed_fired, 0);
  EXPECT_FALSE(disarmed->expired());
  EXPECT_EQ(dropped_fired, 0);
}

}  // namespace
}  // namespace velt::client
