#pragma once
// A time limit over the socket operations of one connection task.
//
// When the limit passes while the deadline is armed, `on_expire` runs once
// (typically cancelling or closing the socket the task waits on), so the
// pending operation completes with an error and the task sees `expired()`.
// The timer's handler and the task must run on the same strand (the
// connection task's executor): the handler then never runs while the task is
// between two operations, and a deadline disarmed by the task (or destroyed
// with it) never fires afterwards.
//
// This replaces racing an operation against a timer with `||`, whose group
// can emit a cancellation into an operation that has just completed.

#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace velt::client {

class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration limit, std::function<void()> on_expire)
      : state_(std::make_shared<State>()), timer_(ex, limit) {
    state_->on_expire = std::move(on_expire);
    timer_.async_wait([state = state_](std::error_code ec) {
      if (ec || !state->armed) return;
      state->armed = false;
      state->expired = true;
      auto fire = std::move(state->on_expire);
      fire();
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { disarm(); }

  void disarm() {
    state_->armed = false;
    state_->on_expire = nullptr;
    timer_.cancel();
  }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool armed = true;
    bool expired = false;
    std::function<void()> on_expire;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

}  // namespace velt::client
