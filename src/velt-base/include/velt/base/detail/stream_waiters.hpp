#pragma once
// The waiting core of the in-process byte streams (DuplexPipe, the adapter's
// ChannelStream): each direction of such a stream has one slot where its
// reader waits and one where its writer waits, and every read, write or take
// runs the same steps under the stream's lock:
//
//   cancelled?                      -> operation_aborted
//   the stream's own step is ready  -> its result (it may pick a waiter to wake)
//   another operation waits already -> already_started
//   otherwise                       -> wait in the slot (a try leaves things as they were)
//
// The woken waiter is scheduled after the lock is released, as wait_op.hpp
// asks. Cancelling clears the slot when the operation waits in it.

#include <cstddef>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/error.hpp>

#include "velt/base/detail/wait_op.hpp"

namespace velt::base::detail {

// Where one operation of a stream direction waits. Guarded by the stream's lock.
class WaiterSlot {
 public:
  // Takes the waiting operation out (to be woken after unlocking).
  WaiterPtr take() { return std::move(waiter_); }
  // True when an operation waits here.
  bool occupied() const { return static_cast<bool>(waiter_); }
  // True when an operation other than `self` waits here.
  bool held_by_other(const Waiter* self) const { return waiter_ && waiter_.get() != self; }
  void hold(Waiter& self) { waiter_ = self.shared_from_this(); }
  // Empties the slot when `self` waits in it; true if it did.
  bool release(const Waiter& self) {
    if (waiter_.get() != &self) return false;
    waiter_.reset();
    return true;
  }

 private:
  WaiterPtr waiter_;
};

// An outcome that carries only `ec` (the results default-constructed).
template <typename Outcome>
Outcome failed(std::error_code ec) {
  typename Outcome::value_type out{};
  std::get<0>(out) = ec;
  return out;
}

// One attempt of a read, write or take that waits in `slot`. `ready(wake)`
// runs under `mu`: it returns the operation's result when it has one (and
// may move a waiter of the other side into `wake`), or nothing when the
// operation has to wait. Outcome is std::optional<std::tuple<error_code, R...>>.
template <typename Outcome, typename Ready>
Outcome attempt_or_wait(std::mutex& mu, WaiterSlot& slot, Waiter* self, Ready&& ready) {
  WaiterPtr woken;
  Outcome out;
  {
    std::lock_guard lock(mu);
    if (self && self->cancelled) {
      out = failed<Outcome>(asio::error::operation_aborted);
    } else {
      out = ready(woken);
      if (!out) {
        if (slot.held_by_other(self)) {
          out = failed<Outcome>(asio::error::already_started);
        } else if (self) {
          slot.hold(*self);
        }
      }
    }
  }
  wake(std::move(woken));
  return out;
}

// Marks `self` cancelled; true when it waited in `slot` and was taken out.
inline bool cancel_waiting(std::mutex& mu, WaiterSlot& slot, Waiter& self) {
  std::lock_guard lock(mu);
  self.cancelled = true;
  return slot.release(self);
}

// The non-empty buffers of a buffer sequence, kept for the attempts.
template <typename Buffer, typename Sequence>
std::vector<Buffer> collect_buffers(const Sequence& seq) {
  std::vector<Buffer> out;
  for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it) {
    Buffer b(*it);
    if (b.size() != 0) out.push_back(b);
  }
  return out;
}

template <typename Buffers>
std::size_t total_size(const Buffers& bufs) {
  std::size_t n = 0;
  for (const auto& b : bufs) n += b.size();
  return n;
}

}  // namespace velt::base::detail
