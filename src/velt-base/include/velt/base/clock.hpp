#pragma once
// The clock seam: monotonic time, wall-clock time and waiting. The program's
// start-up context owns its one SystemClock and hands it to everything that
// waits; tests use a ManualClock, whose sleepers wake only when the test
// advances it, so nothing in a test waits for real (a test that must wait on
// real sockets makes a SystemClock of its own).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/base/detail/wait_op.hpp"

namespace velt::base {

// A pending call set up by Clock::set_alarm; destroying it cancels the call
// if it has not started yet.
class Alarm {
 public:
  virtual ~Alarm() = default;
};

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time.
  virtual TimePoint now() const = 0;
  // Wall-clock time.
  virtual WallTime wall_now() const = 0;
  // Wall-clock time in whole seconds since the Unix epoch.
  std::int64_t unix_now() const;

  // Calls `fire` once the clock has reached `at`: on a thread running `ex`'s
  // context (SystemClock) or on the thread that advances the clock
  // (ManualClock); never from inside set_alarm itself. `fire` must be short
  // and must not block.
  virtual std::unique_ptr<Alarm> set_alarm(const asio::any_io_executor& ex, TimePoint at,
                                           std::function<void()> fire) = 0;

  // Waits until `at`; completion signature void(std::error_code), with
  // operation_aborted when cancelled.
  template <typename Token = asio::use_awaitable_t<>>
  auto async_sleep_until(TimePoint at, Token&& token = {});

  asio::awaitable<void> sleep_until(TimePoint at);
  asio::awaitable<void> sleep_for(Duration d);
};

// Real time: steady_clock, system_clock and Asio timers.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Alarm> set_alarm(const asio::any_io_executor& ex, TimePoint at,
                                   std::function<void()> fire) override;
};

// Time that moves only when `advance` is called. Starts at an arbitrary
// monotonic instant and at the given wall time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)));
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint now() const override;
  WallTime wall_now() const override;
  std::unique_ptr<Alarm> set_alarm(const asio::any_io_executor& ex, TimePoint at,
                                   std::function<void()> fire) override;

  // Moves both times forward and fires, in deadline order, every alarm that
  // is then due.
  void advance(Duration d);
  // Alarms set and not yet fired or cancelled (how a test sees that a task
  // has started to sleep).
  std::size_t pending_alarms() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

namespace detail {

// Shared by every operation that waits for a clock deadline: the alarm and
// whether it has fired. Guarded by the lock of the object the operation
// waits on.
struct Deadline {
  Clock* clock = nullptr;
  Clock::TimePoint at{};
  std::unique_ptr<Alarm> alarm;
  bool expired = false;

  bool active() const { return clock != nullptr; }
  // Called under the owner's lock by a waiter that is about to register:
  // true when the deadline has passed; otherwise makes sure the alarm is set,
  // so that `on_fire` (which must take the owner's lock itself) runs at the
  // deadline. A try (`self` null) sets no alarm.
  bool passed_or_arm(Waiter* self, std::function<void()> on_fire);
};

class SleepBody {
 public:
  SleepBody(Clock& clock, Clock::TimePoint at) : st_(std::make_shared<State>()) {
    st_->deadline.clock = &clock;
    st_->deadline.at = at;
  }

  std::optional<std::tuple<std::error_code>> attempt(Waiter* self);
  bool cancel(Waiter& self);

 private:
  struct State {
    std::mutex mu;
    Deadline deadline;
    WaiterPtr waiter;
  };
  std::shared_ptr<State> st_;
};

}  // namespace detail

template <typename Token>
auto Clock::async_sleep_until(TimePoint at, Token&& token) {
  return detail::start_wait<>(std::forward<Token>(token), asio::system_executor(),
                              detail::SleepBody(*this, at));
}

}  // namespace velt::base
