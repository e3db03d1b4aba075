/*
 * Connects two ends in memory through a pair of byte rings, one per direction, under one shared
 * mutex. A read takes from the ring of its own side and a write puts into the ring of the other
 * side; each takes the waiter parked on the opposite operation so that it can try again. An
 * operation that can neither progress nor fail returns nullopt to wait. Shutting down or closing
 * sets flags under the mutex and then wakes the waiters, which find the outcome in those flags.
 */
#include "velt/base/duplex_pipe.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <asio/error.hpp>

namespace velt::base {
namespace detail {

// The bytes flowing towards one end.
struct PipeDirection {
  std::vector<std::uint8_t> ring;
  // Index of the oldest byte; the `size` buffered bytes follow it and wrap at the end of the ring.
  std::size_t head = 0;
  std::size_t size = 0;
  bool write_closed = false;  // the sending end shut down or was released
  bool read_closed = false;   // the receiving end was released
  WaiterSlot reader;
  WaiterSlot writer;

  std::size_t room() const { return ring.size() - size; }

  std::size_t take(std::span<const asio::mutable_buffer> bufs) {
    const std::size_t cap = ring.size();
    // The bytes may lie in two pieces. With capacity 8, head 6 and size 5, that is 2 bytes at 6
    // and 3 at 0; taking 4 leaves head 2 and size 1.
    const std::size_t first = std::min(size, cap - head);
    const std::array<asio::const_buffer, 2> src{asio::const_buffer(ring.data() + head, first),
                                                asio::const_buffer(ring.data(), size - first)};
    const std::size_t n = asio::buffer_copy(bufs, src);
    head = (head + n) % cap;
    size -= n;
    // An empty ring restarts at 0, so the next put is one contiguous piece.
    if (size == 0) head = 0;
    return n;
  }

  std::size_t put(std::span<const asio::const_buffer> bufs) {
    const std::size_t cap = ring.size();
    const std::size_t tail = (head + size) % cap;
    const std::size_t free = cap - size;
    // The free space can wrap too: with capacity 8, head 6 and size 1, the tail is 7, giving 1
    // byte there and 6 at 0.
    const std::size_t first = std::min(free, cap - tail);
    const std::array<asio::mutable_buffer, 2> dst{asio::mutable_buffer(ring.data() + tail, first),
                                                  asio::mutable_buffer(ring.data(), free - first)};
    const std::size_t n = asio::buffer_copy(dst, bufs);
    size += n;
    return n;
  }
};

class PipeCore {
 public:
  explicit PipeCore(std::size_t capacity) {
    for (auto& d : dirs) d.ring.resize(capacity);
  }

  std::mutex mu;
  // dirs[i]: bytes that end i reads and the other end writes.
  std::array<PipeDirection, 2> dirs;
  // Kept apart from write_closed, which shutdown_send() also sets: an operation on a closed end
  // reports operation_aborted, not eof or broken_pipe.
  std::array<bool, 2> end_closed{false, false};
};

namespace {

PipeOutcome done(std::error_code ec, std::size_t n = 0) {
  return std::make_tuple(ec, n);
}

}  // namespace

PipeOutcome PipeOpBase::attempt_read(Waiter* self, std::span<const asio::mutable_buffer> bufs) {
  if (!core_) return done(asio::error::bad_descriptor);
  PipeDirection& d = core_->dirs[side_];
  return attempt_or_wait<PipeOutcome>(core_->mu, d.reader, self, [&](WaiterPtr& woken) -> PipeOutcome {
    if (core_->end_closed[side_]) return done(asio::error::operation_aborted);
    if (total_size(bufs) == 0) return done({});
    // Checked before write_closed, so bytes sent before a shutdown are still delivered ahead of
    // eof.
    if (d.size > 0) {
      woken = d.writer.take();
      return done({}, d.take(bufs));
    }
    if (d.write_closed) return done(asio::error::eof);
    return std::nullopt;
  });
}

PipeOutcome PipeOpBase::attempt_write(Waiter* self, std::span<const asio::const_buffer> bufs) {
  if (!core_) return done(asio::error::bad_descriptor);
  PipeDirection& d = core_->dirs[1 - side_];
  return attempt_or_wait<PipeOutcome>(core_->mu, d.writer, self, [&](WaiterPtr& woken) -> PipeOutcome {
    if (core_->end_closed[side_]) return done(asio::error::operation_aborted);
    // Comes before the empty-write check, so even an empty write fails once either end has closed
    // this direction.
    if (d.read_closed || d.write_closed) return done(asio::error::broken_pipe);
    if (total_size(bufs) == 0) return done({});
    if (d.room() > 0) {
      woken = d.reader.take();
      // May be a partial write: 10 bytes into room for 3 buffers 3 and reports 3.
      return done({}, d.put(bufs));
    }
    return std::nullopt;
  });
}

bool PipeOpBase::cancel_read(Waiter& self) {
  if (!core_) return false;
  return cancel_waiting(core_->mu, core_->dirs[side_].reader, self);
}

bool PipeOpBase::cancel_write(Waiter& self) {
  if (!core_) return false;
  return cancel_waiting(core_->mu, core_->dirs[1 - side_].writer, self);
}

}  // namespace detail

std::pair<DuplexPipe, DuplexPipe> make_duplex_pipe(const asio::any_io_executor& ex,
                                                   std::size_t capacity) {
  // A ring of 0 bytes would never have room and would make the index arithmetic divide by zero.
  auto core = std::make_shared<detail::PipeCore>(std::max<std::size_t>(capacity, 1));
  return {DuplexPipe(core, 0, ex), DuplexPipe(core, 1, ex)};
}

// The bytes already buffered stay readable by the peer. A write of this end that was waiting for
// room fails with broken_pipe.
void DuplexPipe::shutdown_send() {
  if (!core_) return;
  detail::WaiterPtr reader, writer;
  {
    std::lock_guard lock(core_->mu);
    auto& out = core_->dirs[1 - side_];
    out.write_closed = true;
    reader = out.reader.take();
    writer = out.writer.take();
  }
  detail::wake(std::move(reader));
  detail::wake(std::move(writer));
}

void DuplexPipe::close() {
  if (!core_) return;
  std::array<detail::WaiterPtr, 4> woken;
  {
    std::lock_guard lock(core_->mu);
    core_->end_closed[side_] = true;
    auto& in = core_->dirs[side_];
    auto& out = core_->dirs[1 - side_];
    in.read_closed = true;
    // Unread incoming bytes are dropped, while outgoing ones stay for the peer to read before eof.
    in.size = 0;
    in.head = 0;
    out.write_closed = true;
    // Both ends' waiters are woken: this end's finish with operation_aborted, the peer's with eof,
    // broken_pipe or the remaining data.
    woken = {in.reader.take(), in.writer.take(), out.reader.take(), out.writer.take()};
  }
  for (auto& w : woken) detail::wake(std::move(w));
  core_.reset();
}

std::size_t DuplexPipe::readable() const {
  if (!core_) return 0;
  std::lock_guard lock(core_->mu);
  return core_->dirs[side_].size;
}

std::size_t DuplexPipe::unread_by_peer() const {
  if (!core_) return 0;
  std::lock_guard lock(core_->mu);
  return core_->dirs[1 - side_].size;
}

}  // namespace velt::base
