#pragma once
// Signal: a wake-up between tasks that carries nothing but "look again".
//
// - `Notifier` handles are copyable; `notify()` sets the signal and wakes the
//   listener. Notifications that come before the listener looks count as one.
// - The one `Listener` waits for the signal and clears it in the same step
//   that completes its wait, on its own executor; a wait that is cancelled
//   (by a cancellation slot, or by the deadline of `async_wait_until`) takes
//   nothing, so no notification is ever lost.
// - Once every notifier is gone (and a pending notification has been taken)
//   the signal has ended: waits complete at once with "ended". A task can
//   so wait for the end of whatever holds the notifiers.
// - Thread-safe: one mutex per signal, held for short sections only.
//
// This is the program's wake-up primitive; a queue of one dummy item is not.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/base/clock.hpp"
#include "velt/base/detail/wait_op.hpp"

namespace velt::base {

// What a wait with a deadline produced.
enum class SignalStatus : std::uint8_t { Notified, Ended, TimedOut };

class Signal {
 public:
  struct State {
    std::mutex mu;
    bool set = false;
    std::size_t notifiers = 0;
    bool listener_gone = false;
    detail::WaiterPtr waiter;
  };

  class Notifier {
   public:
    Notifier() = default;
    Notifier(const Notifier& o) : st_(o.st_) { attach(); }
    Notifier(Notifier&& o) noexcept : st_(std::move(o.st_)) {}
    Notifier& operator=(const Notifier& o) {
      if (this != &o) {
        Notifier copy(o);
        *this = std::move(copy);
      }
      return *this;
    }
    Notifier& operator=(Notifier&& o) noexcept {
      if (this != &o) {
        reset();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    ~Notifier() { reset(); }

    // Sets the signal and wakes the listener; does nothing once the listener
    // is gone or on an empty handle.
    void notify() const;
    // Gives this handle up (as destroying it would); the last one ends the
    // signal.
    void reset();
    bool valid() const { return st_ != nullptr; }

   private:
    friend class Signal;
    explicit Notifier(std::shared_ptr<State> st) : st_(std::move(st)) { attach(); }
    void attach();
    std::shared_ptr<State> st_;
  };

  class Listener {
   public:
    Listener() = default;
    Listener(Listener&&) noexcept = default;
    Listener& operator=(Listener&& o) noexcept {
      if (this != &o) {
        reset();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() { reset(); }

    void reset();
    bool valid() const { return st_ != nullptr; }

    // Completion signature void(std::error_code, bool): true when notified,
    // false once the signal has ended; operation_aborted when cancelled,
    // already_started when another wait of this listener is pending.
    template <typename Token = asio::use_awaitable_t<>>
    auto async_wait(Token&& token = {});

    // As async_wait, or TimedOut once `clock` reaches `deadline` first;
    // completion signature void(std::error_code, SignalStatus). A
    // notification that comes is never lost to the deadline.
    template <typename Token = asio::use_awaitable_t<>>
    auto async_wait_until(Clock& clock, Clock::TimePoint deadline, Token&& token = {});

    // Takes a pending notification without waiting.
    bool try_take();

   private:
    friend class Signal;
    explicit Listener(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  // A connected notifier/listener pair.
  static std::pair<Notifier, Listener> create();

  // The waiting operation's body (see detail/wait_op.hpp); `Timed` waits
  // report a SignalStatus, the others a bool.
  template <bool Timed>
  class WaitBody;
};

namespace detail {

// The attempt shared by both waits: the status once there is one.
std::optional<std::tuple<std::error_code, SignalStatus>> attempt_signal_wait(
    const std::shared_ptr<Signal::State>& st, const std::shared_ptr<Deadline>& deadline, Waiter* self);
bool cancel_signal_wait(Signal::State& st, Waiter& self);

}  // namespace detail

template <bool Timed>
class Signal::WaitBody {
  using Value = std::conditional_t<Timed, SignalStatus, bool>;

 public:
  WaitBody(std::shared_ptr<State> st, Clock* clock, Clock::TimePoint deadline) : st_(std::move(st)) {
    if constexpr (Timed) {
      deadline_ = std::make_shared<detail::Deadline>();
      deadline_->clock = clock;
      deadline_->at = deadline;
    }
    (void)clock;
    (void)deadline;
  }

  std::optional<std::tuple<std::error_code, Value>> attempt(detail::Waiter* self) {
    auto out = detail::attempt_signal_wait(st_, deadline_, self);
    if (!out) return std::nullopt;
    auto [ec, status] = *out;
    if constexpr (Timed) {
      return std::tuple<std::error_code, Value>(ec, status);
    } else {
      return std::tuple<std::error_code, Value>(ec, status == SignalStatus::Notified);
    }
  }

  bool cancel(detail::Waiter& self) { return detail::cancel_signal_wait(*st_, self); }

 private:
  std::shared_ptr<State> st_;
  std::shared_ptr<detail::Deadline> deadline_;  // timed waits only; guarded by st_->mu
};

template <typename Token>
auto Signal::Listener::async_wait(Token&& token) {
  return detail::start_wait<bool>(std::forward<Token>(token), asio::system_executor(),
                                  WaitBody<false>(st_, nullptr, {}));
}

template <typename Token>
auto Signal::Listener::async_wait_until(Clock& clock, Clock::TimePoint deadline, Token&& token) {
  return detail::start_wait<SignalStatus>(std::forward<Token>(token), asio::system_executor(),
                                          WaitBody<true>(st_, &clock, deadline));
}

}  // namespace velt::base
