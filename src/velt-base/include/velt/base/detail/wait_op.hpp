#pragma once
// The machinery shared by the operations that wait on an in-process object
// (queue, pipe, clock alarm): a pending operation, completed on its
// handler's executor, that keeps that executor's work alive while it waits
// and honours per-operation cancellation.
//
// Protocol between an operation and the object it waits on (its "owner"):
// - Every attempt runs on the handler's executor. It takes the owner's lock,
//   and either produces the result (the state change happens right there,
//   e.g. an item is taken out of a queue) or registers the operation as a
//   waiter. Nothing is taken from the owner before the handler runs, so an
//   operation that is cancelled in between takes nothing.
// - An attempt without a waiter (`self` null) is a try: it produces the
//   result when it can and otherwise leaves everything as it was.
// - A coroutine awaiting the operation directly (the token is use_awaitable
//   or as_tuple(use_awaitable)) runs on the executor the operation completes
//   on, so it first tries in place: a result that is already there goes
//   straight back to the coroutine, with no post and no handler. Only when
//   it has to wait is the operation started as below. So that a coroutine
//   that keeps finding results ready still lets the other tasks of its
//   executor run, a thread takes the waiting path (and so posts) at least
//   once every `kReadyRunLimit` operations.
// - The owner wakes a registered waiter by removing it under its lock and
//   calling `schedule()` after unlocking; the waiter then attempts again.
// - Cancellation marks the waiter `cancelled` under the owner's lock; if it
//   was registered it is removed and scheduled, and its next attempt
//   completes with `operation_aborted`.
// - When the execution context is destroyed with operations still waiting,
//   they are abandoned: unregistered from their owner, their handlers (and
//   so the coroutine frames suspended on them) destroyed, as Asio does with
//   its own pending operations. Without this, a waiting operation and the
//   object it waits on would keep each other alive forever.

#include <atomic>
#include <memory>
#include <optional>
#include <system_error>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

namespace velt::base::detail {

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  virtual ~Waiter() = default;
  // Queues a new attempt on the operation's executor. Called without the
  // owner's lock held.
  virtual void schedule() = 0;
  // The executor the operation completes on (without outstanding work).
  virtual asio::any_io_executor executor() const = 0;
  // Gives the operation up without completing it (its context is going away).
  virtual void abandon() = 0;

  // Guarded by the owner's lock.
  bool cancelled = false;

 private:
  friend class WaiterRegistry;
  // Links of the registry's list of live operations (under its lock).
  Waiter* live_prev_ = nullptr;
  Waiter* live_next_ = nullptr;
  bool listed_ = false;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// The operations still waiting in one execution context; abandons them when
// the context shuts down.
class WaiterRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // False once the context has shut down.
  bool add(Waiter* w) {
    std::lock_guard lock(mu_);
    if (shut_down_) return false;
    w->live_prev_ = nullptr;
    w->live_next_ = head_;
    if (head_) head_->live_prev_ = w;
    head_ = w;
    w->listed_ = true;
    return true;
  }
  void remove(Waiter* w) {
    std::lock_guard lock(mu_);
    unlink(w);
  }

 private:
  void unlink(Waiter* w) {
    if (!w->listed_) return;
    if (w->live_prev_) {
      w->live_prev_->live_next_ = w->live_next_;
    } else {
      head_ = w->live_next_;
    }
    if (w->live_next_) w->live_next_->live_prev_ = w->live_prev_;
    w->live_prev_ = w->live_next_ = nullptr;
    w->listed_ = false;
  }

  void shutdown() override {
    std::vector<std::shared_ptr<Waiter>> ops;
    {
      std::lock_guard lock(mu_);
      shut_down_ = true;
      while (Waiter* w = head_) {
        if (auto op = w->weak_from_this().lock()) ops.push_back(std::move(op));
        unlink(w);
      }
    }
    for (auto& op : ops) op->abandon();
  }

  std::mutex mu_;
  Waiter* head_ = nullptr;  // the live operations, linked through themselves
  bool shut_down_ = false;
};

inline void wake(WaiterPtr w) {
  if (w) w->schedule();
}

// Body: a movable object with
//   std::optional<std::tuple<std::error_code, R...>> attempt(Waiter* self);  // null: a try
//   bool cancel(Waiter& self);  // sets self.cancelled; true if it unregistered self
template <typename Handler, typename Body, typename Fallback, typename... R>
class WaitOp final : public Waiter {
  using HandlerExecutor = asio::associated_executor_t<Handler, Fallback>;
  using WorkExecutor = std::decay_t<decltype(asio::prefer(
      std::declval<HandlerExecutor>(), asio::execution::outstanding_work.tracked))>;
  using Outcome = std::tuple<std::error_code, R...>;

 public:
  WaitOp(Handler&& handler, const Fallback& fallback, Body&& body)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_, fallback),
                           asio::execution::outstanding_work.tracked)),
        body_(std::move(body)) {}

  ~WaitOp() override {
    if (registry_) registry_->remove(this);
  }

  void start() {
    asio::execution_context& ctx = asio::query(*work_, asio::execution::context);
    auto& registry = asio::use_service<WaiterRegistry>(ctx);
    if (registry.add(this)) registry_ = &registry;
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      slot.template emplace<CancelHandler>(
          std::static_pointer_cast<WaitOp>(shared_from_this()));
    }
    schedule();
  }

  void schedule() override {
    if (!work_) return;
    asio::post(*work_, [self = std::static_pointer_cast<WaitOp>(shared_from_this())] {
      self->run();
    });
  }

  asio::any_io_executor executor() const override {
    return asio::prefer(*work_, asio::execution::outstanding_work.untracked);
  }

  void abandon() override {
    registry_ = nullptr;
    if (finished_.exchange(true)) return;
    body_.cancel(*this);
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.clear();
    {
      Handler dropped(std::move(handler_));
    }
    work_.reset();
  }

 private:
  struct CancelHandler {
    std::weak_ptr<WaitOp> op;
    explicit CancelHandler(std::weak_ptr<WaitOp> o) : op(std::move(o)) {}
    void operator()(asio::cancellation_type type) {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) == asio::cancellation_type::none) {
        return;
      }
      if (auto self = op.lock()) {
        if (self->body_.cancel(*self)) self->schedule();
      }
    }
  };

  void run() {
    if (finished_.load(std::memory_order_acquire)) return;
    std::optional<Outcome> outcome = body_.attempt(this);
    if (!outcome) return;
    finished_.store(true, std::memory_order_release);
    if (auto* registry = std::exchange(registry_, nullptr)) registry->remove(this);
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.clear();
    Handler handler(std::move(handler_));
    std::apply(
        [&handler](auto&&... args) {
          std::move(handler)(std::forward<decltype(args)>(args)...);
        },
        std::move(*outcome));
  }

  Handler handler_;
  std::optional<WorkExecutor> work_;
  Body body_;
  std::atomic<bool> finished_{false};
  WaiterRegistry* registry_ = nullptr;
};

// Operations a thread completes in place in a row before one takes the
// waiting path.
inline constexpr unsigned kReadyRunLimit = 64;

// Operations completed in place on this thread since the last one that took
// the waiting path.
inline thread_local unsigned ready_run = 0;

// True when this operation may complete in place; counts it.
inline bool may_complete_in_place() {
  if (ready_run >= kReadyRunLimit) return false;
  ++ready_run;
  return true;
}

// The tokens of a coroutine awaiting the operation directly.
template <typename Token>
struct AwaitedToken : std::false_type {};
template <typename Executor>
struct AwaitedToken<asio::use_awaitable_t<Executor>> : std::true_type {
  static constexpr bool as_tuple = false;
};
template <typename Executor>
struct AwaitedToken<asio::experimental::as_tuple_t<asio::use_awaitable_t<Executor>>> : std::true_type {
  static constexpr bool as_tuple = true;
};

template <typename... R, typename Token, typename Fallback, typename Body>
auto initiate_wait(Token&& token, const Fallback& fallback, Body body) {
  return asio::async_initiate<Token, void(std::error_code, R...)>(
      [](auto handler, const Fallback& fb, Body b) {
        using H = decltype(handler);
        auto op = std::make_shared<WaitOp<H, Body, Fallback, R...>>(std::move(handler), fb,
                                                                    std::move(b));
        op->start();
      },
      token, fallback, std::move(body));
}

// The operation awaited by a coroutine: a result already there is returned
// in place (as the token would have delivered it), else it waits.
template <typename... R, typename Token, typename Fallback, typename Body>
typename asio::async_result<Token, void(std::error_code, R...)>::return_type await_wait(Token token,
                                                                                       Fallback fallback,
                                                                                       Body body) {
  if (may_complete_in_place()) {
    if (std::optional<std::tuple<std::error_code, R...>> out = body.attempt(nullptr)) {
      if constexpr (AwaitedToken<Token>::as_tuple) {
        co_return std::move(*out);
      } else {
        if (const std::error_code ec = std::get<0>(*out)) throw asio::system_error(ec);
        if constexpr (sizeof...(R) == 1) {
          co_return std::get<1>(std::move(*out));
        } else {
          static_assert(sizeof...(R) == 0, "one result at most");
          co_return;
        }
      }
    }
  }
  ready_run = 0;
  co_return co_await initiate_wait<R...>(std::move(token), fallback, std::move(body));
}

// Starts a waiting operation with completion signature
// void(std::error_code, R...). `fallback` is the executor used when the
// completion handler has none of its own.
template <typename... R, typename Token, typename Fallback, typename Body>
auto start_wait(Token&& token, const Fallback& fallback, Body body) {
  using T = std::decay_t<Token>;
  if constexpr (AwaitedToken<T>::value) {
    return await_wait<R...>(T(std::forward<Token>(token)), fallback, std::move(body));
  } else {
    return initiate_wait<R...>(std::forward<Token>(token), fallback, std::move(body));
  }
}

}  // namespace velt::base::detail
