#include "velt/tun/channel_stream.hpp"

#include <algorithm>

#include <asio/error.hpp>

namespace velt::tun {
namespace detail {

using base::detail::Waiter;
using base::detail::WaiterPtr;
using base::detail::wake;

namespace {

ChunkOutcome done(std::error_code ec, std::size_t n = 0) {
  return std::make_tuple(ec, n);
}

template <typename Buffers>
std::size_t total_size(const Buffers& bufs) {
  std::size_t n = 0;
  for (const auto& b : bufs) n += b.size();
  return n;
}

std::size_t free_room(const ChunkCore& c) { return c.queued >= c.limit ? 0 : c.limit - c.queued; }

// Counts `n` bytes read; wakes the writer when the channel went below its
// limit, and a wait for room once there is as much as it wants.
void consumed(ChunkCore& c, std::size_t n, WaiterPtr& writer, WaiterPtr& room) {
  const bool was_full = c.queued >= c.limit;
  c.queued -= n;
  if (was_full && c.queued < c.limit) writer = std::move(c.writer);
  if (c.room_waiter && free_room(c) >= c.room_wanted) room = std::move(c.room_waiter);
}

}  // namespace

void ChunkCore::close_write() {
  WaiterPtr r, room;
  {
    std::lock_guard lock(mu);
    write_closed = true;
    r = std::move(reader);
    room = std::move(room_waiter);
  }
  wake(std::move(r));
  wake(std::move(room));
}

void ChunkCore::close_read() {
  std::deque<ByteRun> dropped;
  WaiterPtr r, w, room;
  {
    std::lock_guard lock(mu);
    read_closed = true;
    dropped.swap(chunks);
    front_used = 0;
    queued = 0;
    r = std::move(reader);
    w = std::move(writer);
    room = std::move(room_waiter);
  }
  wake(std::move(r));
  wake(std::move(w));
  wake(std::move(room));
}

void ChunkCore::reset_connection() {
  {
    std::lock_guard lock(mu);
    reset = true;
    write_closed = true;
  }
  // From here on reads and writes fail; what is queued goes.
  close_read();
}

ChunkOutcome ChunkReadBody::attempt(Waiter* self) {
  if (!core_) return done(asio::error::bad_descriptor);
  WaiterPtr writer, room;
  ChunkOutcome out;
  {
    std::lock_guard lock(core_->mu);
    ChunkCore& c = *core_;
    if (self && self->cancelled) {
      out = done(asio::error::operation_aborted);
    } else if (c.reset) {
      out = done(asio::error::connection_reset);
    } else if (c.read_closed) {
      out = done(asio::error::operation_aborted);
    } else if (total_size(bufs_) == 0) {
      out = done({});
    } else if (c.queued > 0) {
      std::size_t n = 0;
      std::size_t b = 0;
      std::size_t b_used = 0;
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
      out = done({}, n);
    } else if (c.write_closed) {
      out = done(asio::error::eof);
    } else if (c.reader && c.reader.get() != self) {
      out = done(asio::error::already_started);
    } else if (self) {
      c.reader = self->shared_from_this();
    }
  }
  wake(std::move(writer));
  wake(std::move(room));
  return out;
}

bool ChunkReadBody::cancel(Waiter& self) {
  if (!core_) return false;
  std::lock_guard lock(core_->mu);
  self.cancelled = true;
  if (core_->reader.get() != &self) return false;
  core_->reader.reset();
  return true;
}

ChunkOutcome ChunkWriteBody::attempt(Waiter* self) {
  if (!core_) return done(asio::error::broken_pipe);
  WaiterPtr reader;
  ChunkOutcome out;
  {
    std::lock_guard lock(core_->mu);
    ChunkCore& c = *core_;
    if (self && self->cancelled) {
      out = done(asio::error::operation_aborted);
    } else if (c.reset) {
      out = done(asio::error::connection_reset);
    } else if (c.read_closed || c.write_closed) {
      out = done(asio::error::broken_pipe);
    } else if (total_size(bufs_) == 0) {
      out = done({});
    } else if (c.queued < c.limit) {
      // Copied in without first filling the chunk.
      const std::size_t n = std::min(total_size(bufs_), kMaxWriteChunk);
      base::Bytes chunk;
      chunk.reserve(n);
      for (const auto& b : bufs_) {
        const std::size_t k = std::min(b.size(), n - chunk.size());
        const auto* p = static_cast<const std::uint8_t*>(b.data());
        chunk.insert(chunk.end(), p, p + k);
        if (chunk.size() == n) break;
      }
      c.queued += n;
      c.chunks.emplace_back(std::move(chunk));
      reader = std::move(c.reader);
      out = done({}, n);
    } else if (c.writer && c.writer.get() != self) {
      out = done(asio::error::already_started);
    } else if (self) {
      c.writer = self->shared_from_this();
    }
  }
  wake(std::move(reader));
  return out;
}

bool ChunkWriteBody::cancel(Waiter& self) {
  if (!core_) return false;
  std::lock_guard lock(core_->mu);
  self.cancelled = true;
  if (core_->writer.get() != &self) return false;
  core_->writer.reset();
  return true;
}

ChunkOutcome ChunkRoomBody::attempt(Waiter* self) {
  if (!core_) return done(asio::error::eof);
  std::lock_guard lock(core_->mu);
  ChunkCore& c = *core_;
  if (self && self->cancelled) return done(asio::error::operation_aborted);
  if (c.reset || c.read_closed || c.write_closed) return done(asio::error::eof);
  const std::size_t room = free_room(c);
  if (room >= std::min(wanted_, c.limit)) return done({}, room);
  if (c.room_waiter && c.room_waiter.get() != self) return done(asio::error::already_started);
  if (self) {
    c.room_waiter = self->shared_from_this();
    c.room_wanted = std::min(wanted_, c.limit);
  }
  return std::nullopt;
}

bool ChunkRoomBody::cancel(Waiter& self) {
  if (!core_) return false;
  std::lock_guard lock(core_->mu);
  self.cancelled = true;
  if (core_->room_waiter.get() != &self) return false;
  core_->room_waiter.reset();
  return true;
}

std::optional<std::tuple<std::error_code, std::optional<ByteRun>>> ChunkTakeBody::attempt(Waiter* self) {
  using Out = std::tuple<std::error_code, std::optional<ByteRun>>;
  if (!core_) return Out(std::error_code(), std::nullopt);
  WaiterPtr writer, room;
  std::optional<Out> out;
  {
    std::lock_guard lock(core_->mu);
    ChunkCore& c = *core_;
    if (self && self->cancelled) {
      out.emplace(asio::error::operation_aborted, std::nullopt);
    } else if (c.read_closed) {
      out.emplace(std::error_code(), std::nullopt);
    } else if (!c.chunks.empty()) {
      ByteRun chunk = std::move(c.chunks.front());
      c.chunks.pop_front();
      chunk.drop_front(c.front_used);
      c.front_used = 0;
      consumed(c, chunk.size(), writer, room);
      out.emplace(std::error_code(), std::move(chunk));
    } else if (c.write_closed) {
      out.emplace(std::error_code(), std::nullopt);
    } else if (c.reader && c.reader.get() != self) {
      out.emplace(asio::error::already_started, std::nullopt);
    } else if (self) {
      c.reader = self->shared_from_this();
    }
  }
  wake(std::move(writer));
  wake(std::move(room));
  return out;
}

bool ChunkTakeBody::cancel(Waiter& self) {
  if (!core_) return false;
  std::lock_guard lock(core_->mu);
  self.cancelled = true;
  if (core_->reader.get() != &self) return false;
  core_->reader.reset();
  return true;
}

}  // namespace detail

ChunkPush ChunkPusher::try_push(ByteRun&& chunk) {
  if (!core_) return ChunkPush::ReaderGone;
  base::detail::WaiterPtr reader;
  {
    std::lock_guard lock(core_->mu);
    detail::ChunkCore& c = *core_;
    if (c.read_closed) return ChunkPush::ReaderGone;
    if (c.queued > 0 && c.queued + chunk.size() > c.limit) return ChunkPush::Full;
    if (chunk.empty()) return ChunkPush::Queued;
    c.queued += chunk.size();
    c.chunks.push_back(std::move(chunk));
    reader = std::move(c.reader);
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
