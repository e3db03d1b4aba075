/*
 * Carries bytes through bounded in-memory channels, one for each direction between a stream and
 * its flow. A writer queues chunks until the limit is reached, and a reader copies bytes out or
 * takes whole chunks, which frees room and can wake the writer. An operation body tries under the
 * channel's mutex and either answers or leaves its waiter to be woken. Waiters are taken under the
 * lock but woken after it is released. Closing the write side lets queued data drain, while
 * closing the read side or resetting discards it.
 */
#include "velt/tun/channel_stream.hpp"

#include <algorithm>

#include <asio/error.hpp>

namespace velt::tun {
namespace detail {

using base::detail::attempt_or_wait;
using base::detail::cancel_waiting;
using base::detail::total_size;
using base::detail::Waiter;
using base::detail::WaiterPtr;
using base::detail::wake;

namespace {

ChunkOutcome done(std::error_code ec, std::size_t n = 0) {
  return std::make_tuple(ec, n);
}

// A write may overshoot the limit, so a bare subtraction could wrap: limit 100 with 120 queued
// gives 0.
std::size_t free_room(const ChunkCore& c) { return c.queued >= c.limit ? 0 : c.limit - c.queued; }

// Counts `n` bytes read; wakes the writer when the channel went below its
// limit, and a wait for room once there is as much as it wants.
void consumed(ChunkCore& c, std::size_t n, WaiterPtr& writer, WaiterPtr& room) {
  const bool was_full = c.queued >= c.limit;
  c.queued -= n;
  // Just the step from full to not full frees a writer. With limit 100 and 120 queued, reading 10
  // leaves 110 and wakes no writer; reading 30 leaves 90 and does.
  if (was_full && c.queued < c.limit) writer = c.writer.take();
  if (c.room_waiter.occupied() && free_room(c) >= c.room_wanted) room = c.room_waiter.take();
}

}  // namespace

// Queued chunks stay for the reader, who gets the end of data after the last of them.
void ChunkCore::close_write() {
  WaiterPtr r, room;
  {
    std::lock_guard lock(mu);
    write_closed = true;
    r = reader.take();
    room = room_waiter.take();
  }
  wake(std::move(r));
  wake(std::move(room));
}

void ChunkCore::close_read() {
  // Declared outside the locked block so that the dropped chunks are freed without holding the
  // mutex.
  std::deque<ByteRun> dropped;
  WaiterPtr r, w, room;
  {
    std::lock_guard lock(mu);
    read_closed = true;
    dropped.swap(chunks);
    front_used = 0;
    queued = 0;
    r = reader.take();
    w = writer.take();
    room = room_waiter.take();
  }
  wake(std::move(r));
  wake(std::move(w));
  wake(std::move(room));
}

void ChunkCore::reset_connection() {
  {
    std::lock_guard lock(mu);
    // Set before close_read so that woken reads and writes see connection_reset instead of the
    // plain closed errors. This block must release the lock first, as close_read takes the same
    // mutex.
    reset = true;
    write_closed = true;
  }
  // From here on reads and writes fail; what is queued goes.
  close_read();
}

ChunkOutcome ChunkReadBody::attempt(Waiter* self) {
  if (!core_) return done(asio::error::bad_descriptor);
  ChunkCore& c = *core_;
  WaiterPtr room;  // woken after the lock, as the writer is
  auto out = attempt_or_wait<ChunkOutcome>(c.mu, c.reader, self, [&](WaiterPtr& writer) -> ChunkOutcome {
    if (c.reset) return done(asio::error::connection_reset);
    if (c.read_closed) return done(asio::error::operation_aborted);
    if (total_size(bufs_) == 0) return done({});
    // Data comes before the end is reported, so bytes queued ahead of close_write still reach the
    // reader.
    if (c.queued > 0) {
      std::size_t n = 0;
      std::size_t b = 0;
      std::size_t b_used = 0;
      // Chunks and buffers advance independently. Chunks of 5 and 10 bytes into buffers of 8 and 4
      // copy 5, 3 and 4, leaving front_used at 7 with 3 bytes unread.
      while (!c.chunks.empty() && b < bufs_.size()) {
        const ByteRun& front = c.chunks.front();
        const std::size_t avail = front.size() - c.front_used;
        const std::size_t room = bufs_[b].size() - b_used;
        const std::size_t k = std::min(avail, room);
        std::copy_n(front.data() + c.front_used, k, static_cast<std::uint8_t*>(bufs_[b].data()) + b_used);
        n += k;
        c.front_used += k;
        b_used += k;
        if (c.front_used == front.size()) {
          c.chunks.pop_front();
          c.front_used = 0;
        }
        if (b_used == bufs_[b].size()) {
          ++b;
          b_used = 0;
        }
      }
      consumed(c, n, writer, room);
      return done({}, n);
    }
    if (c.write_closed) return done(asio::error::eof);
    return std::nullopt;
  });
  wake(std::move(room));
  return out;
}

bool ChunkReadBody::cancel(Waiter& self) {
  if (!core_) return false;
  return cancel_waiting(core_->mu, core_->reader, self);
}

namespace {

// A write of `size` bytes into `c`: it fails once the channel has ended and
// waits while the channel holds its limit; otherwise `queue` (under the
// lock) adds its chunks and answers the bytes it added. A write is taken
// whole even where it goes past the limit: the bound holds the next one back.
template <typename Queue>
ChunkOutcome queue_or_wait(ChunkCore& c, Waiter* self, std::size_t size, Queue&& queue) {
  return attempt_or_wait<ChunkOutcome>(c.mu, c.writer, self, [&](WaiterPtr& reader) -> ChunkOutcome {
    if (c.reset) return done(asio::error::connection_reset);
    if (c.read_closed || c.write_closed) return done(asio::error::broken_pipe);
    if (size == 0) return done({});
    if (c.queued >= c.limit) return std::nullopt;
    const std::size_t n = queue();
    c.queued += n;
    reader = c.reader.take();
    return done({}, n);
  });
}

bool cancel_write(const std::shared_ptr<ChunkCore>& core, Waiter& self) {
  if (!core) return false;
  return cancel_waiting(core->mu, core->writer, self);
}

}  // namespace

ChunkOutcome ChunkWriteBody::attempt(Waiter* self) {
  if (!core_) return done(asio::error::broken_pipe);
  ChunkCore& c = *core_;
  return queue_or_wait(c, self, total_size(bufs_), [&] {
    // Copied in without first filling the chunk.
    const std::size_t n = std::min(total_size(bufs_), kMaxWriteChunk);
    base::Bytes chunk;
    chunk.reserve(n);
    for (const auto& b : bufs_) {
      // With n at 10 and buffers of 6 and 8 bytes this takes 6, then 4; the returned count tells
      // the writer that 4 bytes are left over.
      const std::size_t k = std::min(b.size(), n - chunk.size());
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      chunk.insert(chunk.end(), p, p + k);
      if (chunk.size() == n) break;
    }
    c.chunks.emplace_back(std::move(chunk));
    return n;
  });
}

bool ChunkWriteBody::cancel(Waiter& self) { return cancel_write(core_, self); }

ChunkOutcome ChunkLendBody::attempt(Waiter* self) {
  if (!core_) return done(asio::error::broken_pipe);
  ChunkCore& c = *core_;
  // Added up before the move, while the runs still hold their bytes. They are given away only when
  // the write is accepted; on an error or while waiting they stay in runs_.
  std::size_t size = 0;
  for (const ByteRun& run : runs_) size += run.size();
  return queue_or_wait(c, self, size, [&] {
    for (ByteRun& run : runs_) c.chunks.push_back(std::move(run));
    runs_.clear();
    return size;
  });
}

bool ChunkLendBody::cancel(Waiter& self) { return cancel_write(core_, self); }

ChunkOutcome ChunkRoomBody::attempt(Waiter* self) {
  if (!core_) return done(asio::error::eof);
  ChunkCore& c = *core_;
  return attempt_or_wait<ChunkOutcome>(c.mu, c.room_waiter, self, [&](WaiterPtr&) -> ChunkOutcome {
    if (c.reset || c.read_closed || c.write_closed) return done(asio::error::eof);
    // Free room never exceeds the limit, so a larger wish would wait without end. With limit 64, a
    // wish for 100 becomes 64 and waits for an empty channel.
    const std::size_t wanted = std::min(wanted_, c.limit);
    const std::size_t room = free_room(c);
    // The room reported is a snapshot; nothing is reserved for the caller.
    if (room >= wanted) return done({}, room);
    // The amount is the waiting one's own: another's stays as it was.
    if (!c.room_waiter.held_by_other(self)) c.room_wanted = wanted;
    return std::nullopt;
  });
}

bool ChunkRoomBody::cancel(Waiter& self) {
  if (!core_) return false;
  return cancel_waiting(core_->mu, core_->room_waiter, self);
}

// No outer value means nothing is there yet, while an outer value without a chunk means the
// channel has ended. An end carries no error code, even after a reset.
std::optional<std::tuple<std::error_code, std::optional<ByteRun>>> ChunkTakeBody::attempt(Waiter* self) {
  using Out = std::tuple<std::error_code, std::optional<ByteRun>>;
  if (!core_) return Out(std::error_code(), std::nullopt);
  ChunkCore& c = *core_;
  WaiterPtr room;  // woken after the lock, as the writer is
  auto out =
      attempt_or_wait<std::optional<Out>>(c.mu, c.reader, self, [&](WaiterPtr& writer) -> std::optional<Out> {
        if (c.read_closed) return Out(std::error_code(), std::nullopt);
        if (!c.chunks.empty()) {
          ByteRun chunk = std::move(c.chunks.front());
          c.chunks.pop_front();
          // A partial read may have used part of the front chunk. Of 10 bytes with 4 read, the 6
          // left are what queued still counts, so consumed gets the size after the drop.
          chunk.drop_front(c.front_used);
          c.front_used = 0;
          consumed(c, chunk.size(), writer, room);
          return Out(std::error_code(), std::move(chunk));
        }
        if (c.write_closed) return Out(std::error_code(), std::nullopt);
        return std::nullopt;
      });
  wake(std::move(room));
  return out;
}

bool ChunkTakeBody::cancel(Waiter& self) {
  if (!core_) return false;
  return cancel_waiting(core_->mu, core_->reader, self);
}

}  // namespace detail

ChunkPush ChunkPusher::try_push(ByteRun&& chunk) {
  if (!core_) return ChunkPush::ReaderGone;
  base::detail::WaiterPtr reader;
  {
    std::lock_guard lock(core_->mu);
    detail::ChunkCore& c = *core_;
    if (c.read_closed) return ChunkPush::ReaderGone;
    // A chunk above the limit is accepted when nothing is queued, or it could never pass. With
    // limit 100 and 60 queued, 50 more is Full and the chunk stays with the caller.
    if (c.queued > 0 && c.queued + chunk.size() > c.limit) return ChunkPush::Full;
    if (chunk.empty()) return ChunkPush::Queued;
    c.queued += chunk.size();
    c.chunks.push_back(std::move(chunk));
    reader = c.reader.take();
  }
  base::detail::wake(std::move(reader));
  return ChunkPush::Queued;
}

std::size_t ChunkPusher::room() const {
  if (!core_) return 0;
  std::lock_guard lock(core_->mu);
  const detail::ChunkCore& c = *core_;
  if (c.read_closed || c.queued >= c.limit) return 0;
  return c.limit - c.queued;
}

// Unlike room, this answers the full limit once the reader is gone, instead of 0.
std::size_t ChunkPusher::window_room() const {
  if (!core_) return 0;
  std::lock_guard lock(core_->mu);
  const detail::ChunkCore& c = *core_;
  if (c.read_closed) return c.limit;
  return detail::free_room(c);
}

std::size_t ChunkPusher::queued() const {
  if (!core_) return 0;
  std::lock_guard lock(core_->mu);
  return core_->queued;
}

void ChunkPusher::close() {
  if (!core_) return;
  core_->close_write();
  core_.reset();
}

void ChunkPusher::reset() {
  if (!core_) return;
  core_->reset_connection();
  core_.reset();
}

// The null waiter makes this a single attempt. Nothing yet and ended both come back empty, so the
// caller cannot tell them apart.
std::optional<ByteRun> ChunkTaker::try_take() {
  if (!core_) return std::nullopt;
  auto out = detail::ChunkTakeBody(core_).attempt(nullptr);
  if (!out || std::get<0>(*out)) return std::nullopt;
  return std::move(std::get<1>(*out));
}

void ChunkTaker::reset() {
  if (!core_) return;
  core_->reset_connection();
  core_.reset();
}

void ChunkTaker::close() {
  if (!core_) return;
  core_->close_read();
  core_.reset();
}

void ChannelStream::shutdown_write() {
  if (!outgoing_ || write_shut_) return;
  write_shut_ = true;
  outgoing_->close_write();
}

// What the stream wrote stays for the other side to drain, while what it has not read is dropped.
void ChannelStream::close() {
  if (outgoing_) {
    if (!write_shut_) outgoing_->close_write();
    outgoing_.reset();
  }
  if (incoming_) {
    incoming_->close_read();
    incoming_.reset();
  }
  write_shut_ = false;
}

// The limit applies to each direction separately. incoming runs from to_flow to the stream,
// outgoing from the stream to from_flow, and both ends share one reset flag.
ChannelStreamParts ChannelStreamParts::create(const asio::any_io_executor& ex, std::size_t limit) {
  auto incoming = std::make_shared<detail::ChunkCore>(limit);
  auto outgoing = std::make_shared<detail::ChunkCore>(limit);
  auto reset = std::make_shared<std::atomic<bool>>(false);
  ChannelStreamParts parts;
  parts.stream.incoming_ = incoming;
  parts.stream.outgoing_ = outgoing;
  parts.stream.reset_ = reset;
  parts.stream.ex_ = ex;
  parts.to_flow = ChunkPusher(incoming);
  parts.from_flow = ChunkTaker(outgoing);
  parts.reset = std::move(reset);
  return parts;
}

}  // namespace velt::tun
