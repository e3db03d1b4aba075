/*
 * Checks that with_deadline gives the operation's result when it ends in time, and an empty
 * optional once the deadline has come and the operation has been cancelled. Time comes from a
 * ManualClock that moves when a test advances it, so the deadline does not depend on the machine's
 * speed. Pending supplies an operation that stays suspended until its queue has a value, and its
 * flag tells the tests whether cancellation reached it.
 */
#include "velt/base/with_deadline.hpp"

#include <atomic>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "velt/base/bounded_queue.hpp"
#include "velt_testing.hpp"

namespace velt::base {
namespace {

using asio::awaitable;
using testing::run_async_test;
using testing::spawn;
using testing::yield_until;
using namespace std::chrono_literals;

// Passed to run_async_test as its limit; the deadlines under test run on the ManualClock instead.
constexpr auto kWatchdog = 30s;

// An operation that ends when its queue gives it a value, and notes whether
// it was cancelled instead.
struct Pending {
  BoundedQueue<int>::Sender tx;
  BoundedQueue<int>::Receiver rx;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

  Pending() {
    auto [s, r] = BoundedQueue<int>::create(1);
    tx = std::move(s);
    rx = std::move(r);
  }

  awaitable<int> wait() {
    // The coroutine frame holds its own share of the flag, so storing to it does not go through
    // `this`.
    auto flag = cancelled;
    try {
      auto v = co_await rx.async_receive(asio::use_awaitable);
      co_return v.value_or(-1);
    } catch (const std::system_error&) {
      // The flag is set before the rethrow, so whoever sees the operation end can already read it,
      // and the caller still gets the cancellation as an exception.
      flag->store(true);
      throw;
    }
  }
};

TEST(WithDeadline, TheValueWhenTheOperationEndsFirst) {
  ManualClock clock;
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    Pending p;
    (void)p.tx.try_send(7);
    auto r = co_await with_deadline(clock, clock.now() + 1s, p.wait());
    EXPECT_EQ(r, std::optional<int>(7));
    EXPECT_EQ(clock.pending_alarms(), 0u) << "the deadline's alarm is released";
  });
}

TEST(WithDeadline, NothingAndACancelledOperationWhenTheDeadlineComesFirst) {
  ManualClock clock;
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Pending p;
    auto op = spawn(ex, with_deadline(clock, clock.now() + 1s, p.wait()));
    // The alarm must be pending before the clock moves, or the 999 ms step could pass before the
    // spawned task has started waiting.
    std::function<bool()> armed = [&] { return clock.pending_alarms() > 0; };
    EXPECT_TRUE(co_await yield_until(armed));
    clock.advance(999ms);
    EXPECT_FALSE(op.done()) << "not before the deadline";
    // 999 ms + 1 ms is exactly the 1 s deadline, so reaching it counts as passing it.
    clock.advance(1ms);
    auto r = co_await op.join();
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(p.cancelled->load()) << "the operation was cancelled and had ended";
  });
}

TEST(WithDeadline, VoidOperationsGiveFinished) {
  ManualClock clock;
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    auto nothing = []() -> awaitable<void> { co_return; };
    auto r = co_await with_deadline(clock, clock.now() + 1s, nothing());
    EXPECT_TRUE(r.has_value());
  });
}

TEST(WithDeadline, TheOperationsExceptionReachesTheCaller) {
  ManualClock clock;
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    // The co_return after the throw is never reached but makes this lambda a coroutine. Without it
    // the exception would leave the call failing() itself, before with_deadline was entered.
    auto failing = []() -> awaitable<int> {
      throw std::runtime_error("broken");
      co_return 0;
    };
    std::string what;
    try {
      (void)co_await with_deadline(clock, clock.now() + 1s, failing());
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    EXPECT_EQ(what, "broken");
  });
}

TEST(WithDeadline, APassedDeadlineStillCancelsAndWaits) {
  ManualClock clock;
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    Pending p;
    // No time is left at the start and the queue is empty. The set flag proves that the operation
    // was still started, then cancelled, rather than skipped.
    auto r = co_await with_deadline(clock, clock.now(), p.wait());
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(p.cancelled->load());
  });
}

}  // namespace
}  // namespace velt::base
