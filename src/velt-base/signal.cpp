/*
 * Carries a single pending notification from one or more notifiers to one listener through a
 * shared, mutex-guarded State. Notifying sets a flag and takes the stored waiter; a wait attempt
 * consumes the flag or stores its waiter, so notifications made before a wait merge into one.
 * Waiters are moved out under the lock and woken after it is released, since a woken wait needs
 * the same lock to try again.
 */
#include "velt/base/signal.hpp"

#include <functional>

#include <asio/error.hpp>

namespace velt::base {

std::pair<Signal::Notifier, Signal::Listener> Signal::create() {
  auto st = std::make_shared<State>();
  return {Notifier(st), Listener(st)};
}

void Signal::Notifier::attach() {
  if (!st_) return;
  std::lock_guard lock(st_->mu);
  ++st_->notifiers;
}

void Signal::Notifier::reset() {
  if (!st_) return;
  detail::WaiterPtr w;
  {
    std::lock_guard lock(st_->mu);
    // The last notifier to leave takes the waiter, so that a pending wait can learn that no
    // notification will come.
    if (--st_->notifiers == 0) w = std::move(st_->waiter);
  }
  detail::wake(std::move(w));
  st_.reset();
}

void Signal::Notifier::notify() const {
  if (!st_) return;
  detail::WaiterPtr w;
  {
    std::lock_guard lock(st_->mu);
    if (st_->listener_gone) return;
    st_->set = true;
    w = std::move(st_->waiter);
  }
  detail::wake(std::move(w));
}

void Signal::Listener::reset() {
  if (!st_) return;
  detail::WaiterPtr own;
  {
    std::lock_guard lock(st_->mu);
    st_->listener_gone = true;
    st_->set = false;
    own = std::move(st_->waiter);
  }
  detail::wake(std::move(own));
  st_.reset();
}

// Needs a listener that has not been reset. After two notifications, the first call returns true
// and the second false.
bool Signal::Listener::try_take() {
  std::lock_guard lock(st_->mu);
  return std::exchange(st_->set, false);
}

namespace detail {

// An empty result means the wait is pending. Without `self` nothing is stored, so the call is only
// a probe.
std::optional<std::tuple<std::error_code, SignalStatus>> attempt_signal_wait(
    const std::shared_ptr<Signal::State>& st, const std::shared_ptr<Deadline>& deadline, Waiter* self) {
  using Out = std::tuple<std::error_code, SignalStatus>;
  std::unique_ptr<Alarm> alarm;
  std::optional<Out> out;
  {
    std::lock_guard lock(st->mu);
    // Tested before the flag, so a cancelled wait leaves a notification for the next one.
    if (self && self->cancelled) {
      out.emplace(asio::error::operation_aborted, SignalStatus::Ended);
    } else if (st->set) {
      st->set = false;
      out.emplace(std::error_code(), SignalStatus::Notified);
    } else if (st->notifiers == 0) {
      // Comes after the flag test: a notification sent just before the last notifier left is still
      // delivered.
      out.emplace(std::error_code(), SignalStatus::Ended);
    } else if (st->waiter && st->waiter.get() != self) {
      out.emplace(asio::error::already_started, SignalStatus::Ended);
    } else if (deadline && deadline->active() &&
               deadline->passed_or_arm(self, self ? std::function<void()>(
                                                        [weak_st = std::weak_ptr<Signal::State>(st),
                                                         weak_dl = std::weak_ptr<Deadline>(deadline),
                                                         weak_self = self->weak_from_this()] {
                                                          // Weak pointers, because the deadline owns the alarm
                                                          // and strong ones could form a cycle.
                                                          auto s = weak_st.lock();
                                                          auto dl = weak_dl.lock();
                                                          auto me = weak_self.lock();
                                                          if (!s || !dl || !me) return;
                                                          WaiterPtr w;
                                                          {
                                                            std::lock_guard l(s->mu);
                                                            dl->expired = true;
                                                            // If a notification already took this waiter, or
                                                            // another wait is stored, the alarm must not take
                                                            // it.
                                                            if (s->waiter == me) w = std::move(s->waiter);
                                                          }
                                                          wake(std::move(w));
                                                        })
                                                  : std::function<void()>())) {
      out.emplace(std::error_code(), SignalStatus::TimedOut);
    } else if (self) {
      st->waiter = self->shared_from_this();
    }
    // Moved out here but destroyed after unlocking, because the alarm's callback takes this same
    // mutex.
    if (out && deadline) alarm = std::move(deadline->alarm);
  }
  alarm.reset();
  return out;
}

// True means the waiter was still stored and is now removed; false means another path took it
// first, and the next attempt sees `cancelled`.
bool cancel_signal_wait(Signal::State& st, Waiter& self) {
  std::lock_guard lock(st.mu);
  self.cancelled = true;
  if (st.waiter.get() != &self) return false;
  st.waiter.reset();
  return true;
}

}  // namespace detail

}  // namespace velt::base
