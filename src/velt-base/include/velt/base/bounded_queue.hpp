#pragma once
// BoundedQueue<T>: a bounded queue between tasks, with many senders and one
// receiver.
//
// - `Sender` handles are copyable; when the last one is gone, the receiver
//   gets the items still buffered and then the end of the queue.
// - `async_send` waits for room; it fails at once (QueueError::Closed) when
//   the receiver is gone or closed. `try_send` tells "full" from "closed".
//   No send, waiting or not, overtakes one that waits.
// - Senders that had to wait get in, in the order they came, as soon as
//   there is room; or, for a queue created with a lower refill mark, once
//   the buffer has drained to that mark, as many as then fit. So a sender
//   that keeps such a queue full is woken once per many items rather than
//   once per item, while the receiver still finds the mark's worth of items
//   waiting meanwhile.
// - Receiving is cancel-safe: an item leaves the buffer only in the same step
//   that hands it to the receiver's completion handler, on the receiver's
//   executor. A receive that is cancelled (by a cancellation slot, or by the
//   timeout of `async_receive_for`) takes nothing.
// - Thread-safe: one mutex per queue, held for short sections only; every
//   completion runs on the waiting operation's own executor.
//
// Do not race a receive against another operation with `||`: when both
// complete, `||` throws the receive's item away. Use async_receive_for, or a
// cancellation slot whose result is always looked at.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/base/clock.hpp"
#include "velt/base/detail/ring_fifo.hpp"
#include "velt/base/detail/wait_op.hpp"
#include "velt/base/result.hpp"

namespace velt::base {

// Error codes of queue operations (category "velt.queue").
enum class QueueError {
  // The receiver is gone or closed (sending), or another receive of the same
  // receiver is already waiting (receiving).
  Closed = 1,
  ReceiveInProgress = 2,
};

const std::error_category& queue_category();
inline std::error_code make_error_code(QueueError e) {
  return {static_cast<int>(e), queue_category()};
}

}  // namespace velt::base

template <>
struct std::is_error_code_enum<velt::base::QueueError> : std::true_type {};

namespace velt::base {

enum class TrySendError : std::uint8_t { Full, Closed };
enum class TryReceiveError : std::uint8_t { Empty, Ended };
// What a receive with a deadline produced.
enum class ReceiveStatus : std::uint8_t { Item, Ended, TimedOut };

template <typename T>
struct Received {
  ReceiveStatus status = ReceiveStatus::Ended;
  std::optional<T> item;  // set when status is Item
};

template <typename T>
class BoundedQueue {
  struct State;

 public:
  class Sender;
  class Receiver;

  // A connected sender/receiver pair; `capacity` (at least 1) items can be
  // buffered.
  static std::pair<Sender, Receiver> create(std::size_t capacity) { return create(capacity, capacity - 1); }
  // As create(capacity), with senders that had to wait getting in only once
  // at most `refill_at` items (less than capacity) are left.
  static std::pair<Sender, Receiver> create(std::size_t capacity, std::size_t refill_at);

  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& o) : st_(o.st_) { attach(); }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    Sender& operator=(const Sender& o) {
      if (this != &o) {
        Sender copy(o);
        *this = std::move(copy);
      }
      return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        reset();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    ~Sender() { reset(); }

    // Gives this handle up (as destroying it would).
    void reset();
    bool valid() const { return st_ != nullptr; }

    // Completion signature void(std::error_code): success once the item is
    // buffered; QueueError::Closed when the receiver is gone or closed
    // (also while waiting for room); operation_aborted when cancelled while
    // waiting (the item is then dropped and the queue is unchanged).
    template <typename Token = asio::use_awaitable_t<>>
    auto async_send(T item, Token&& token = {});

    Result<void, TrySendError> try_send(T item);
    // As try_send, handing the item back when it was not buffered.
    Result<void, std::pair<TrySendError, T>> try_send_keep(T item);

    // The receiver is gone or closed.
    bool is_closed() const;
    std::size_t len() const;
    std::size_t capacity() const;

   private:
    friend class BoundedQueue;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) { attach(); }
    void attach();
    std::shared_ptr<State> st_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        reset();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // Gives the receiver up: senders fail from now on, buffered items are
    // dropped.
    void reset();
    bool valid() const { return st_ != nullptr; }

    // Refuses further items; the items already buffered can still be
    // received, then the queue ends. Waiting senders fail with Closed.
    void close();

    // Completion signature void(std::error_code, std::optional<T>): the next
    // item, or nothing once the queue has ended (every sender gone, or
    // closed, and the buffer drained); operation_aborted when cancelled, in
    // which case no item was taken.
    template <typename Token = asio::use_awaitable_t<>>
    auto async_receive(Token&& token = {});

    // The next item, the end of the queue, or TimedOut once `clock` reaches
    // `deadline` first; completion signature void(std::error_code,
    // Received<T>). An item that arrives is never lost to the timeout.
    template <typename Token = asio::use_awaitable_t<>>
    auto async_receive_until(Clock& clock, Clock::TimePoint deadline, Token&& token = {});
    template <typename Token = asio::use_awaitable_t<>>
    auto async_receive_for(Clock& clock, Clock::Duration timeout, Token&& token = {}) {
      return async_receive_until(clock, clock.now() + timeout, std::forward<Token>(token));
    }

    Result<T, TryReceiveError> try_receive();

    std::size_t len() const;
    std::size_t capacity() const;

   private:
    friend class BoundedQueue;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

 private:
  struct SendWaiter {
    detail::WaiterPtr op;
    std::optional<T>* item;
    bool* buffered;
  };

  // The senders a refill let in, to be woken once the lock is released. A
  // queue without a refill mark lets in one at a time, which needs no
  // allocation; any more go to the vector.
  struct Woken {
    detail::WaiterPtr first;
    std::vector<detail::WaiterPtr> more;
    void add(detail::WaiterPtr w) {
      if (!first) {
        first = std::move(w);
      } else {
        more.push_back(std::move(w));
      }
    }
    void wake_all() {
      detail::wake(std::move(first));
      for (auto& w : more) detail::wake(std::move(w));
    }
  };

  struct State {
    State(std::size_t cap, std::size_t refill) : capacity(cap), refill_at(refill) {}
    mutable std::mutex mu;
    const std::size_t capacity;
    const std::size_t refill_at;  // waiting senders get in at or below this many items
    detail::RingFifo<T> items;
    std::size_t senders = 0;
    bool closed = false;        // receiver closed or gone: no more sends
    bool receiver_gone = false;
    detail::WaiterPtr receive_waiter;
    // Only while the buffer holds more than `refill_at` items. A send that
    // finds anyone here waits behind them, even when there is room.
    detail::RingFifo<SendWaiter> send_waiters;

    bool ended() const { return items.empty() && (senders == 0 || closed); }
    bool room_for_new_sender() const { return items.size() < capacity && send_waiters.empty(); }

    // After an item left the buffer: once it has drained to the refill
    // mark, moves the items of the first waiting senders in, as many as fit.
    // The returned senders are to be woken outside the lock.
    Woken refill() {
      Woken woken;
      if (send_waiters.empty() || items.size() > refill_at) return woken;
      while (!send_waiters.empty() && items.size() < capacity) {
        SendWaiter w = std::move(send_waiters.front());
        send_waiters.pop_front();
        items.push_back(std::move(**w.item));
        w.item->reset();
        *w.buffered = true;
        woken.add(std::move(w.op));
      }
      return woken;
    }
  };

  class SendBody;
  template <bool Timed>
  class ReceiveBody;
};

// ---------------------------------------------------------------------------

template <typename T>
std::pair<typename BoundedQueue<T>::Sender, typename BoundedQueue<T>::Receiver>
BoundedQueue<T>::create(std::size_t capacity, std::size_t refill_at) {
  if (capacity == 0) throw std::invalid_argument("BoundedQueue capacity must be at least 1");
  if (refill_at >= capacity) throw std::invalid_argument("BoundedQueue refill mark must be below its capacity");
  auto st = std::make_shared<State>(capacity, refill_at);
  return {Sender(st), Receiver(st)};
}

template <typename T>
void BoundedQueue<T>::Sender::attach() {
  if (!st_) return;
  std::lock_guard lock(st_->mu);
  ++st_->senders;
}

template <typename T>
void BoundedQueue<T>::Sender::reset() {
  if (!st_) return;
  detail::WaiterPtr w;
  {
    std::lock_guard lock(st_->mu);
    if (--st_->senders == 0) w = std::move(st_->receive_waiter);
  }
  detail::wake(std::move(w));
  st_.reset();
}

template <typename T>
bool BoundedQueue<T>::Sender::is_closed() const {
  std::lock_guard lock(st_->mu);
  return st_->closed;
}

template <typename T>
std::size_t BoundedQueue<T>::Sender::len() const {
  std::lock_guard lock(st_->mu);
  return st_->items.size();
}

template <typename T>
std::size_t BoundedQueue<T>::Sender::capacity() const {
  return st_->capacity;
}

template <typename T>
Result<void, std::pair<TrySendError, T>> BoundedQueue<T>::Sender::try_send_keep(T item) {
  detail::WaiterPtr w;
  {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return err(std::pair<TrySendError, T>(TrySendError::Closed, std::move(item)));
    if (!st_->room_for_new_sender()) {
      return err(std::pair<TrySendError, T>(TrySendError::Full, std::move(item)));
    }
    st_->items.push_back(std::move(item));
    w = std::move(st_->receive_waiter);
  }
  detail::wake(std::move(w));
  return {};
}

template <typename T>
Result<void, TrySendError> BoundedQueue<T>::Sender::try_send(T item) {
  auto r = try_send_keep(std::move(item));
  if (!r) return err(r.error().first);
  return {};
}

template <typename T>
class BoundedQueue<T>::SendBody {
 public:
  SendBody(std::shared_ptr<State> st, T item) : st_(std::move(st)), item_(std::move(item)) {}

  std::optional<std::tuple<std::error_code>> attempt(detail::Waiter* self) {
    detail::WaiterPtr w;
    std::optional<std::tuple<std::error_code>> out;
    {
      std::lock_guard lock(st_->mu);
      if (buffered_) {
        out.emplace();
      } else if (st_->closed) {
        out.emplace(QueueError::Closed);
      } else if (self && self->cancelled) {
        out.emplace(asio::error::operation_aborted);
      } else if (st_->room_for_new_sender()) {
        st_->items.push_back(std::move(*item_));
        item_.reset();
        buffered_ = true;
        w = std::move(st_->receive_waiter);
        out.emplace();
      } else if (self) {
        st_->send_waiters.push_back(SendWaiter{self->shared_from_this(), &item_, &buffered_});
      }
    }
    detail::wake(std::move(w));
    return out;
  }

  bool cancel(detail::Waiter& self) {
    std::lock_guard lock(st_->mu);
    self.cancelled = true;
    return st_->send_waiters.remove_first([&self](const SendWaiter& w) { return w.op.get() == &self; });
  }

 private:
  std::shared_ptr<State> st_;
  std::optional<T> item_;
  bool buffered_ = false;
};

template <typename T>
template <typename Token>
auto BoundedQueue<T>::Sender::async_send(T item, Token&& token) {
  return detail::start_wait<>(std::forward<Token>(token), asio::system_executor(),
                              SendBody(st_, std::move(item)));
}

// ---------------------------------------------------------------------------

template <typename T>
void BoundedQueue<T>::Receiver::reset() {
  if (!st_) return;
  detail::RingFifo<T> dropped;
  detail::RingFifo<SendWaiter> failed;
  detail::WaiterPtr own;
  {
    std::lock_guard lock(st_->mu);
    st_->closed = true;
    st_->receiver_gone = true;
    dropped.swap(st_->items);
    failed.swap(st_->send_waiters);
    own = std::move(st_->receive_waiter);
  }
  failed.for_each([](SendWaiter& w) { detail::wake(std::move(w.op)); });
  detail::wake(std::move(own));
  st_.reset();
}

template <typename T>
void BoundedQueue<T>::Receiver::close() {
  detail::RingFifo<SendWaiter> failed;
  detail::WaiterPtr own;
  {
    std::lock_guard lock(st_->mu);
    st_->closed = true;
    failed.swap(st_->send_waiters);
    if (st_->items.empty()) own = std::move(st_->receive_waiter);
  }
  failed.for_each([](SendWaiter& w) { detail::wake(std::move(w.op)); });
  detail::wake(std::move(own));
}

template <typename T>
std::size_t BoundedQueue<T>::Receiver::len() const {
  std::lock_guard lock(st_->mu);
  return st_->items.size();
}

template <typename T>
std::size_t BoundedQueue<T>::Receiver::capacity() const {
  return st_->capacity;
}

template <typename T>
Result<T, TryReceiveError> BoundedQueue<T>::Receiver::try_receive() {
  Woken woken;
  std::optional<T> item;
  {
    std::lock_guard lock(st_->mu);
    if (st_->items.empty()) {
      return err(st_->ended() ? TryReceiveError::Ended : TryReceiveError::Empty);
    }
    item.emplace(std::move(st_->items.front()));
    st_->items.pop_front();
    woken = st_->refill();
  }
  woken.wake_all();
  return std::move(*item);
}

// One body serves both the plain and the timed receive.
template <typename T>
template <bool Timed>
class BoundedQueue<T>::ReceiveBody {
  using Value = std::conditional_t<Timed, Received<T>, std::optional<T>>;

  static Value make(ReceiveStatus status, std::optional<T> item) {
    if constexpr (Timed) {
      return Received<T>{status, std::move(item)};
    } else {
      return item;
    }
  }

 public:
  ReceiveBody(std::shared_ptr<State> st, Clock* clock, Clock::TimePoint deadline) : st_(std::move(st)) {
    if constexpr (Timed) {
      deadline_ = std::make_shared<detail::Deadline>();
      deadline_->clock = clock;
      deadline_->at = deadline;
    }
  }

  std::optional<std::tuple<std::error_code, Value>> attempt(detail::Waiter* self) {
    using Out = std::tuple<std::error_code, Value>;
    Woken woken;
    std::unique_ptr<Alarm> alarm;
    std::optional<Out> out;
    {
      std::lock_guard lock(st_->mu);
      if (self && self->cancelled) {
        out.emplace(asio::error::operation_aborted, Value{});
      } else if (!st_->items.empty()) {
        out.emplace(std::error_code(), make(ReceiveStatus::Item, std::move(st_->items.front())));
        st_->items.pop_front();
        woken = st_->refill();
      } else if (st_->ended()) {
        out.emplace(std::error_code(), make(ReceiveStatus::Ended, std::nullopt));
      } else if (st_->receive_waiter && st_->receive_waiter.get() != self) {
        out.emplace(QueueError::ReceiveInProgress, Value{});
      } else if (deadline_ && deadline_->active() &&
                 deadline_->passed_or_arm(self, self ? on_fire(*self) : std::function<void()>())) {
        out.emplace(std::error_code(), make(ReceiveStatus::TimedOut, std::nullopt));
      } else if (self) {
        st_->receive_waiter = self->shared_from_this();
      }
      if (out && deadline_) alarm = std::move(deadline_->alarm);
    }
    alarm.reset();
    woken.wake_all();
    return out;
  }

  bool cancel(detail::Waiter& self) {
    std::lock_guard lock(st_->mu);
    self.cancelled = true;
    if (st_->receive_waiter.get() != &self) return false;
    st_->receive_waiter.reset();
    return true;
  }

 private:
  std::function<void()> on_fire(detail::Waiter& self) {
    return [weak_st = std::weak_ptr<State>(st_), weak_dl = std::weak_ptr<detail::Deadline>(deadline_),
            weak_self = self.weak_from_this()] {
      auto st = weak_st.lock();
      auto dl = weak_dl.lock();
      auto me = weak_self.lock();
      if (!st || !dl || !me) return;
      detail::WaiterPtr w;
      {
        std::lock_guard lock(st->mu);
        dl->expired = true;
        if (st->receive_waiter == me) w = std::move(st->receive_waiter);
      }
      detail::wake(std::move(w));
    };
  }

  std::shared_ptr<State> st_;
  std::shared_ptr<detail::Deadline> deadline_;  // timed receives only; guarded by st_->mu
};

template <typename T>
template <typename Token>
auto BoundedQueue<T>::Receiver::async_receive_until(Clock& clock, Clock::TimePoint deadline,
                                                    Token&& token) {
  return detail::start_wait<Received<T>>(std::forward<Token>(token), asio::system_executor(),
                                         ReceiveBody<true>(st_, &clock, deadline));
}

template <typename T>
template <typename Token>
auto BoundedQueue<T>::Receiver::async_receive(Token&& token) {
  return detail::start_wait<std::optional<T>>(std::forward<Token>(token), asio::system_executor(),
                                              ReceiveBody<false>(st_, nullptr, {}));
}

}  // namespace velt::base
