/*
 * Tests sleeping on a clock that is moved by hand and on the real one. Coroutines sleep in spawned
 * tasks while the test body advances the manual clock or emits a cancellation signal, then joins
 * them to see how the sleep ended. The body first lets a sleeper get going, by polling
 * pending_alarms() or by yielding, because an advance or signal that comes too early would miss
 * it.
 */
#include "velt/base/clock.hpp"

#include <gtest/gtest.h>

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

TEST(ManualClock, MovesOnlyWhenAdvanced) {
  ManualClock clock(Clock::WallTime(std::chrono::seconds(1'000'000)));
  const auto t0 = clock.now();
  EXPECT_EQ(clock.now(), t0);
  EXPECT_EQ(clock.unix_now(), 1'000'000);
  clock.advance(2500ms);
  EXPECT_EQ(clock.now() - t0, 2500ms);
  // 2.5 s have passed, but unix_now counts whole seconds and drops the half.
  EXPECT_EQ(clock.unix_now(), 1'000'002);
}

TEST(ManualClock, SleepersWakeInDeadlineOrderWhenTimeReachesThem) {
  ManualClock clock;
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::mutex mu;
    std::vector<int> woke;
    auto sleeper = [&](int id, Clock::Duration d) -> awaitable<void> {
      co_await clock.sleep_for(d);
      std::lock_guard lock(mu);
      woke.push_back(id);
    };
    auto a = spawn(ex, sleeper(3, 3s));
    auto b = spawn(ex, sleeper(1, 1s));
    auto c = spawn(ex, sleeper(2, 2s));
    // Advancing before all alarms are armed would let a late sleeper count its delay from the new
    // time and miss the wake-up expected below.
    std::function<bool()> all_asleep = [&] { return clock.pending_alarms() == 3; };
    const bool asleep = co_await yield_until(all_asleep);
    EXPECT_TRUE(asleep);
    clock.advance(1500ms);
    co_await b.join();
    // These turns give a wrongly woken sleeper the chance to finish before done() is checked; only
    // 1.5 s have passed, short of the 2 s and 3 s deadlines.
    for (int i = 0; i < 50; ++i) co_await yield_now();
    EXPECT_FALSE(a.done());
    EXPECT_FALSE(c.done());
    clock.advance(10s);
    co_await c.join();
    co_await a.join();
    std::lock_guard lock(mu);
    // The second advance makes both remaining alarms due together, so their order is left
    // unasserted.
    EXPECT_EQ(woke.front(), 1);
    EXPECT_EQ(woke.size(), 3u);
  });
}

TEST(ManualClock, PastDeadlineCompletesAtOnceAndCancelRemovesTheAlarm) {
  ManualClock clock;
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Nothing advances the clock here, so a sleep that armed an alarm for a deadline already due
    // would never return.
    co_await clock.sleep_until(clock.now() - 1s);
    co_await clock.sleep_for(0s);

    asio::cancellation_signal sig;
    // as_tuple hands the error back as a value, so join() yields it instead of throwing.
    auto pending = spawn(ex, clock.async_sleep_until(
                                 clock.now() + 1h,
                                 asio::bind_cancellation_slot(sig.slot(), as_tuple(use_awaitable))));
    std::function<bool()> armed = [&] { return clock.pending_alarms() == 1; };
    const bool ok = co_await yield_until(armed);
    EXPECT_TRUE(ok);
    sig.emit(asio::cancellation_type::terminal);
    auto [ec] = co_await pending.join();
    EXPECT_EQ(ec, asio::error::operation_aborted);
    EXPECT_EQ(clock.pending_alarms(), 0u);
  });
}

TEST(SystemClock, SleepsForRealAndIsMonotonic) {
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    SystemClock real;
    Clock& clock = real;
    const auto t0 = clock.now();
    co_await clock.sleep_for(20ms);
    EXPECT_GE(clock.now() - t0, 20ms);
    EXPECT_GT(clock.unix_now(), 1'600'000'000);
  });
}

TEST(SystemClock, CancelledSleepEndsEarly) {
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    SystemClock real;
    Clock& clock = real;
    asio::cancellation_signal sig;
    auto pending = spawn(ex, clock.async_sleep_until(
                                 clock.now() + 1h,
                                 asio::bind_cancellation_slot(sig.slot(), as_tuple(use_awaitable))));
    for (int i = 0; i < 10; ++i) co_await yield_now();
    sig.emit(asio::cancellation_type::terminal);
    auto [ec] = co_await pending.join();
    // The deadline is an hour off, so this result can only come from the signal.
    EXPECT_EQ(ec, asio::error::operation_aborted);
  });
}

}  // namespace
}  // namespace velt::base
