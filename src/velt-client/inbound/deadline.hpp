#pragma once
// A time limit over the socket operations of one connection task.
//
// When the limit passes while the deadline is armed, `on_expire` runs once
// (typically cancelling or closing the socket the task waits on), so the
// pending operation completes with an error and the task sees `expired()`.
// The expiry runs on `ex`, which must be the connection task's executor (its
// strand): it then never runs while the task is between two operations, and
// a deadline disarmed by the task (or destroyed with it) never fires
// afterwards.
//
// This replaces racing an operation against a timer with `||`, whose group
// can emit a cancellation into an operation that has just completed.

#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

#include "velt/base/clock.hpp"

namespace velt::client {

class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, base::Clock::Duration limit, std::function<void()> on_expire,
           base::Clock& clock)
      : state_(std::make_shared<State>()) {
    state_->on_expire = std::move(on_expire);
    alarm_ = clock.set_alarm(ex, clock.now() + limit, [ex, state = state_] {
      asio::post(ex, [state] {
        if (!state->armed) return;
        state->armed = false;
        state->expired = true;
        auto fire = std::move(state->on_expire);
        fire();
      });
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { disarm(); }

  void disarm() {
    state_->armed = false;
    state_->on_expire = nullptr;
    alarm_.reset();
  }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool armed = true;
    bool expired = false;
    std::function<void()> on_expire;
  };
  std::shared_ptr<State> state_;
  std::unique_ptr<base::Alarm> alarm_;
};

}  // namespace velt::client
