#pragma once
// with_deadline: runs one asynchronous operation under a time limit on a
// clock. This is the one timeout idiom of the program; it replaces racing an
// operation against a timer with `||` (whose group can cancel an operation
// that has just completed) and hand-made timers.
//
//   auto r = co_await with_deadline(clock, clock.now() + kLimit, read_reply(socket));
//   if (!r) ... timed out
//
// The operation runs as its own task on a strand of the caller's executor.
// When the deadline comes first, the task gets a terminal cancellation and
// with_deadline waits for it to end before it reports the timeout, so
// nothing the operation uses outlives the call; its result, if it still
// produced one, is dropped. An exception from the operation is rethrown.

#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/base/clock.hpp"
#include "velt/base/signal.hpp"
#include "velt/base/strand.hpp"

namespace velt::base {

// What an operation without a value gives under with_deadline.
struct Finished {};

namespace detail {

template <typename T>
using DeadlineValue = std::conditional_t<std::is_void_v<T>, Finished, T>;

template <typename T>
struct DeadlineTask {
  std::optional<DeadlineValue<T>> value;
  std::exception_ptr error;
  asio::cancellation_signal signal;  // used on the task's strand only
};

// The task body: the operation, its value kept in the shared state (so the
// value type needs no default constructor).
template <typename T>
asio::awaitable<void> run_deadline_task(std::shared_ptr<DeadlineTask<T>> task, asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    task->value.emplace();
  } else {
    task->value.emplace(co_await std::move(op));
  }
}

}  // namespace detail

// The operation's value (Finished for a void operation), or nothing when
// `deadline` on `clock` came first.
template <typename T>
asio::awaitable<std::optional<detail::DeadlineValue<T>>> with_deadline(Clock& clock, Clock::TimePoint deadline,
                                                                       asio::awaitable<T> op) {
  using Task = detail::DeadlineTask<T>;
  auto strand = make_strand_on(co_await asio::this_coro::executor);
  auto task = std::make_shared<Task>();
  // Notified when the task has ended: the wake-up that needs no timer race.
  auto [done_tx, done_rx] = Signal::create();
  auto finish = [task, tx = std::move(done_tx)](std::exception_ptr e) mutable {
    task->error = e;
    tx.notify();
    tx.reset();
  };
  asio::co_spawn(strand, detail::run_deadline_task<T>(task, std::move(op)),
                 asio::bind_cancellation_slot(task->signal.slot(), std::move(finish)));

  using asio::experimental::as_tuple;
  auto [ec, first] = co_await done_rx.async_wait_until(clock, deadline, as_tuple(asio::use_awaitable));
  // The signal is not thread-safe: it is emitted where the task runs.
  auto cancel_task = [strand, task] {
    asio::post(strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
  };
  if (ec) {
    // The caller itself was cancelled: so is the operation.
    cancel_task();
    throw std::system_error(ec);
  }
  if (first == SignalStatus::TimedOut) {
    cancel_task();
    (void)co_await done_rx.async_wait(as_tuple(asio::use_awaitable));
    // Whatever the cancelled operation ended with, the deadline came first.
    co_return std::nullopt;
  }
  if (task->error) std::rethrow_exception(task->error);
  co_return std::move(task->value);
}

}  // namespace velt::base
