/*
 * Exercises a wake-up channel whose notifiers and listener share one pending flag: notify sets it,
 * a wait or try_take clears it, and once the last notifier is gone a wait reports the end. Most
 * tests are coroutines that spawn a wait as its own task, yield so that it can park, act on the
 * notifier, then join the task for its result. Timed waits run on a ManualClock, so their
 * deadlines pass only when a test advances it.
 */
#include "velt/base/signal.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "velt_testing.hpp"

namespace velt::base {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using testing::run_async_test;
using testing::spawn;
using testing::yield_now;
using testing::yield_until;
using namespace std::chrono_literals;

constexpr auto kWatchdog = 30s;

TEST(Signal, NotificationsBeforeAWaitCountAsOneAndAreTakenByIt) {
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    auto [notifier, listener] = Signal::create();
    notifier.notify();
    notifier.notify();
    EXPECT_TRUE(co_await listener.async_wait());
    EXPECT_FALSE(listener.try_take()) << "two notifications made one";
    notifier.notify();
    EXPECT_TRUE(listener.try_take());
    EXPECT_FALSE(listener.try_take());
  });
}

TEST(Signal, AWaitingListenerIsWokenByANotifierOnAnotherTask) {
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto [notifier, listener] = Signal::create();
    auto ex = co_await asio::this_coro::executor;
    auto waiting = spawn(ex, listener.async_wait());
    // Gives the spawned wait turns in which to park. The result is the same if notify comes first,
    // since the flag then stays set for the wait.
    for (int i = 0; i < 20; ++i) co_await yield_now();
    const Signal::Notifier copy = notifier;
    copy.notify();
    EXPECT_TRUE(co_await waiting.join());
  });
}

TEST(Signal, EndsWhenTheLastNotifierGoesButAPendingNotificationComesFirst) {
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto [notifier, listener] = Signal::create();
    // A copy counts as a notifier of its own, so the end comes only after both are reset.
    Signal::Notifier second = notifier;
    notifier.notify();
    notifier.reset();
    second.reset();
    EXPECT_TRUE(co_await listener.async_wait()) << "the notification is still delivered";
    EXPECT_FALSE(co_await listener.async_wait()) << "then the end";
    EXPECT_FALSE(co_await listener.async_wait()) << "the end is reported again";

    // A listener that waits sees the end when the last notifier goes.
    auto [n2, l2] = Signal::create();
    auto ex = co_await asio::this_coro::executor;
    auto waiting = spawn(ex, l2.async_wait());
    for (int i = 0; i < 20; ++i) co_await yield_now();
    n2.reset();
    EXPECT_FALSE(co_await waiting.join());
  });
}

TEST(Signal, CancelledWaitTakesNothingAndASecondWaitIsRefused) {
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    auto [notifier, listener] = Signal::create();
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal sig;
    // With as_tuple an aborted wait comes back from join as an error code to inspect, not as an
    // exception.
    auto pending = spawn(ex, listener.async_wait(asio::bind_cancellation_slot(sig.slot(), as_tuple(use_awaitable))));
    // The first wait has to be parked before the next one starts. In the other order the second
    // would hold the place and hang, as notify is called only after it returns.
    for (int i = 0; i < 10; ++i) co_await yield_now();
    auto [busy_ec, busy] = co_await listener.async_wait(as_tuple(use_awaitable));
    EXPECT_EQ(busy_ec, asio::error::already_started);
    (void)busy;
    // The notification and the cancellation both come before the waiter
    // resumes: either it is delivered or it stays set.
    notifier.notify();
    sig.emit(asio::cancellation_type::terminal);
    auto [ec, woken] = co_await pending.join();
    // The flag must be left set exactly when the wait did not report it, so one notification is
    // neither lost nor delivered twice.
    if (ec) {
      EXPECT_EQ(ec, asio::error::operation_aborted);
      EXPECT_TRUE(listener.try_take());
    } else {
      EXPECT_TRUE(woken);
      EXPECT_FALSE(listener.try_take());
    }
  });
}

TEST(Signal, TimedWaitTimesOutOnlyAtTheDeadlineAndNeverLosesANotification) {
  ManualClock clock;
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto [notifier, listener] = Signal::create();
    auto ex = co_await asio::this_coro::executor;
    auto pending = spawn(ex, listener.async_wait_until(clock, clock.now() + 5s));
    {
      // One pending alarm shows that the wait is parked on its deadline, so the timeout comes from
      // the alarm and not from a deadline already passed at the start.
      std::function<bool()> pred = [&] { return clock.pending_alarms() == 1; };
      EXPECT_TRUE(co_await yield_until(pred));
    }
    clock.advance(4s);
    for (int i = 0; i < 20; ++i) co_await yield_now();
    // 4 s + 1 s lands exactly on the 5 s deadline, and reaching it is enough.
    clock.advance(1s);
    EXPECT_EQ(co_await pending.join(), SignalStatus::TimedOut);

    // A notification already there wins even over a deadline that has passed.
    notifier.notify();
    EXPECT_EQ(co_await listener.async_wait_until(clock, clock.now()), SignalStatus::Notified);

    // One that comes before the deadline is delivered and the alarm goes.
    auto waiting = spawn(ex, listener.async_wait_until(clock, clock.now() + 5s));
    {
      // A count of one also shows that the wait that timed out left no alarm behind.
      std::function<bool()> pred = [&] { return clock.pending_alarms() == 1; };
      EXPECT_TRUE(co_await yield_until(pred));
    }
    notifier.notify();
    EXPECT_EQ(co_await waiting.join(), SignalStatus::Notified);
    EXPECT_EQ(clock.pending_alarms(), 0u);

    // The clock stands still from here, so this wait can finish only through the end, not by its
    // deadline.
    notifier.reset();
    EXPECT_EQ(co_await listener.async_wait_until(clock, clock.now() + 5s), SignalStatus::Ended);
  });
}

TEST(Signal, NotifyingAfterTheListenerIsGoneDoesNothing) {
  auto [notifier, listener] = Signal::create();
  listener.reset();
  notifier.notify();
  // valid() tells whether a notifier belongs to a signal, not whether anyone still listens.
  EXPECT_TRUE(notifier.valid());
  Signal::Notifier empty;
  empty.notify();
  EXPECT_FALSE(empty.valid());
}

}  // namespace
}  // namespace velt::base
