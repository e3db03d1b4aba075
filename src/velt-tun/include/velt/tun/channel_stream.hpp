#pragma once
// ChannelStream: the flow side's end of one adapter-side TCP connection, an
// Asio async byte stream (async_read_some, async_write_some, shutdown of the
// sending side), so every byte-stream relay takes it like a socket. Between
// it and the connection's endpoint task run two chunk channels, one each
// way, each bounded in bytes:
//
// - application to flow: the endpoint pushes each new segment payload as a
//   chunk without waiting; when the channel holds its limit the endpoint
//   drops the payload and does not acknowledge it, so the application sends
//   it again later. Reads copy out of the chunks.
// - flow to application: a write copies up to kMaxWriteChunk bytes into one
//   chunk and waits while the channel holds its limit (a lent write queues
//   its buffers themselves, without the copy); the endpoint takes whole
//   chunks and cuts them into segments.
//
// The stream also carries the connection's `reset` flag: set it before
// releasing the stream (or shutting its sending side down) to have the
// connection closed with RST instead of FIN.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/base/bounded_queue.hpp"
#include "velt/base/buffer_home.hpp"
#include "velt/base/bytes.hpp"
#include "velt/base/detail/stream_waiters.hpp"
#include "velt/tun/packet.hpp"
#include "velt/tun/pending_flows.hpp"

namespace velt::tun {

// Bytes each chunk channel holds before its writer is held back.
inline constexpr std::size_t kChunkChannelLimit = 4 * 1024 * 1024;
// The largest chunk one write of the stream makes.
inline constexpr std::size_t kMaxWriteChunk = 1024 * 1024;

// A run of bytes: a slice of the packet it arrived in (shared, not copied),
// or bytes of its own.
class ByteRun {
 public:
  ByteRun() = default;
  // Takes `bytes` as its own.
  ByteRun(base::Bytes bytes) : length_(bytes.size()), owner_(std::move(bytes)) {}  // NOLINT: implicit on purpose
  // `length` bytes of `packet` from `offset` on.
  ByteRun(TunPacket packet, std::size_t offset, std::size_t length)
      : offset_(offset), length_(length), owner_(std::move(packet)) {}

  std::span<const std::uint8_t> bytes() const { return owner_.bytes().subspan(offset_, length_); }
  // The packet whose buffer holds the bytes.
  const TunPacket& owner() const { return owner_; }
  const std::uint8_t* data() const { return bytes().data(); }
  std::size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  // The `length` bytes from `from` on, sharing the buffer.
  ByteRun sub(std::size_t from, std::size_t length) const { return ByteRun(owner_, offset_ + from, length); }
  void drop_front(std::size_t n) {
    offset_ += n;
    length_ -= n;
  }
  friend bool operator==(const ByteRun& a, const base::Bytes& b) {
    return std::ranges::equal(a.bytes(), b);
  }

 private:
  std::size_t offset_ = 0;
  std::size_t length_ = 0;
  TunPacket owner_;
};

namespace detail {

// One direction between a ChannelStream and its endpoint.
struct ChunkCore {
  explicit ChunkCore(std::size_t l) : limit(l) {}
  std::mutex mu;
  std::deque<ByteRun> chunks;
  std::size_t front_used = 0;  // bytes of chunks.front() already read
  std::size_t queued = 0;      // unread bytes
  const std::size_t limit;
  bool write_closed = false;  // the writer shut down or is gone: end after draining
  bool read_closed = false;   // the reader is gone: writes fail, nothing is kept
  bool reset = false;         // the connection was reset: reads and writes fail with connection_reset
  base::detail::WaiterSlot reader;
  base::detail::WaiterSlot writer;
  // A wait for room (the endpoint's, before it opens the window again):
  // woken once at least `room_wanted` bytes are free, or the channel ends.
  base::detail::WaiterSlot room_waiter;
  std::size_t room_wanted = 0;

  // Called without the lock: wakes and drops what the caller took out.
  void close_write();
  void close_read();
  void reset_connection();
};

using ChunkOutcome = std::optional<std::tuple<std::error_code, std::size_t>>;

class ChunkReadBody {
 public:
  ChunkReadBody(std::shared_ptr<ChunkCore> core, std::vector<asio::mutable_buffer> bufs)
      : core_(std::move(core)), bufs_(std::move(bufs)) {}
  ChunkOutcome attempt(base::detail::Waiter* self);
  bool cancel(base::detail::Waiter& self);

 private:
  std::shared_ptr<ChunkCore> core_;
  std::vector<asio::mutable_buffer> bufs_;
};

class ChunkWriteBody {
 public:
  ChunkWriteBody(std::shared_ptr<ChunkCore> core, std::vector<asio::const_buffer> bufs)
      : core_(std::move(core)), bufs_(std::move(bufs)) {}
  ChunkOutcome attempt(base::detail::Waiter* self);
  bool cancel(base::detail::Waiter& self);

 private:
  std::shared_ptr<ChunkCore> core_;
  std::vector<asio::const_buffer> bufs_;
};

// Queues runs of lent buffers as they are, without a copy.
class ChunkLendBody {
 public:
  ChunkLendBody(std::shared_ptr<ChunkCore> core, std::vector<ByteRun> runs)
      : core_(std::move(core)), runs_(std::move(runs)) {}
  ChunkOutcome attempt(base::detail::Waiter* self);
  bool cancel(base::detail::Waiter& self);

 private:
  std::shared_ptr<ChunkCore> core_;
  std::vector<ByteRun> runs_;
};

class ChunkRoomBody {
 public:
  ChunkRoomBody(std::shared_ptr<ChunkCore> core, std::size_t wanted) : core_(std::move(core)), wanted_(wanted) {}
  ChunkOutcome attempt(base::detail::Waiter* self);
  bool cancel(base::detail::Waiter& self);

 private:
  std::shared_ptr<ChunkCore> core_;
  std::size_t wanted_;
};

class ChunkTakeBody {
 public:
  explicit ChunkTakeBody(std::shared_ptr<ChunkCore> core) : core_(std::move(core)) {}
  std::optional<std::tuple<std::error_code, std::optional<ByteRun>>> attempt(base::detail::Waiter* self);
  bool cancel(base::detail::Waiter& self);

 private:
  std::shared_ptr<ChunkCore> core_;
};

}  // namespace detail

enum class ChunkPush : std::uint8_t { Queued, Full, ReaderGone };

// The endpoint's end of the application-to-flow channel.
class ChunkPusher {
 public:
  ChunkPusher() = default;
  explicit ChunkPusher(std::shared_ptr<detail::ChunkCore> core) : core_(std::move(core)) {}
  ChunkPusher(ChunkPusher&&) noexcept = default;
  ChunkPusher& operator=(ChunkPusher&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~ChunkPusher() { close(); }

  // Queues `chunk` unless it would take the channel past its limit (an
  // empty channel takes any chunk) or the reader is gone. Never waits.
  // `chunk` is moved from only when it is queued.
  ChunkPush try_push(ByteRun&& chunk);
  // Bytes the channel takes before it holds its limit (0 once the reader is
  // gone). Only reads change it between two pushes, and only upwards.
  std::size_t room() const;
  // Bytes queued that the reader has not read yet.
  std::size_t queued() const;
  // The channel's bound in bytes (0 without a channel).
  std::size_t limit() const { return core_ ? core_->limit : 0; }
  // The bytes the application may send: the room, or the whole limit once
  // the reader is gone (what arrives then is taken and dropped).
  std::size_t window_room() const;
  // Completes once at least `bytes` (at most the limit) are free, with
  // asio::error::eof once the channel has ended (closed, reset or the
  // reader gone). Completion signature void(std::error_code, std::size_t):
  // the room then. Cancel-safe.
  template <typename Token = asio::use_awaitable_t<>>
  auto async_wait_room(std::size_t bytes, Token&& token = {}) {
    return base::detail::start_wait<std::size_t>(std::forward<Token>(token), asio::system_executor(),
                                                 detail::ChunkRoomBody(core_, bytes));
  }
  // Ends the channel: the reader gets what is queued, then end of stream.
  void close();
  // Ends the channel with a reset: what is queued is dropped and the
  // reader's reads fail with connection_reset.
  void reset();

 private:
  std::shared_ptr<detail::ChunkCore> core_;
};

// The endpoint's end of the flow-to-application channel.
class ChunkTaker {
 public:
  ChunkTaker() = default;
  explicit ChunkTaker(std::shared_ptr<detail::ChunkCore> core) : core_(std::move(core)) {}
  ChunkTaker(ChunkTaker&&) noexcept = default;
  ChunkTaker& operator=(ChunkTaker&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~ChunkTaker() { close(); }

  // The next chunk, or nothing once the writer has ended and everything is
  // taken, or once close() was called. Cancel-safe.
  template <typename Token = asio::use_awaitable_t<>>
  auto async_take(Token&& token = {}) {
    return base::detail::start_wait<std::optional<ByteRun>>(std::forward<Token>(token), asio::system_executor(),
                                                            detail::ChunkTakeBody(core_));
  }
  // The next chunk when one is queued now; nothing otherwise (nor at the
  // end, which the next async_take reports). Never waits.
  std::optional<ByteRun> try_take();
  // Gives the channel up: queued chunks are dropped, the writer's writes
  // fail with broken_pipe from now on and a waiting take ends.
  void close();
  // The same, after a reset: the writer's writes fail with connection_reset.
  void reset();

 private:
  std::shared_ptr<detail::ChunkCore> core_;
};

class ChannelStream {
 public:
  using executor_type = asio::any_io_executor;

  ChannelStream() = default;
  ChannelStream(ChannelStream&& o) noexcept = default;
  ChannelStream& operator=(ChannelStream&& o) noexcept {
    if (this != &o) {
      close();
      incoming_ = std::move(o.incoming_);
      outgoing_ = std::move(o.outgoing_);
      reset_ = std::move(o.reset_);
      ex_ = std::move(o.ex_);
      write_shut_ = o.write_shut_;
    }
    return *this;
  }
  ChannelStream(const ChannelStream&) = delete;
  ChannelStream& operator=(const ChannelStream&) = delete;
  ~ChannelStream() { close(); }

  executor_type get_executor() const { return ex_; }

  // Completion signature void(std::error_code, std::size_t): the bytes read,
  // asio::error::eof once the application's direction has ended in order,
  // asio::error::connection_reset once the connection was reset.
  template <typename MutableBufferSequence, typename Token = asio::use_awaitable_t<>>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token = {}) {
    return base::detail::start_wait<std::size_t>(
        std::forward<Token>(token), ex_,
        detail::ChunkReadBody(incoming_, base::detail::collect_buffers<asio::mutable_buffer>(buffers)));
  }

  // Completion signature void(std::error_code, std::size_t): up to
  // kMaxWriteChunk bytes are taken as one chunk; waits while the channel
  // towards the application holds its limit; asio::error::broken_pipe after
  // shutdown_write or once the connection has ended, connection_reset once
  // it was reset.
  template <typename ConstBufferSequence, typename Token = asio::use_awaitable_t<>>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token = {}) {
    return base::detail::start_wait<std::size_t>(
        std::forward<Token>(token), ex_,
        detail::ChunkWriteBody(outgoing_, base::detail::collect_buffers<asio::const_buffer>(buffers)));
  }

  // As async_write_some of all of `lent`'s bytes, which the channel keeps
  // in their own buffers instead of copying them: each goes back to its
  // home once the connection has sent it and the application has
  // acknowledged it (or the connection has ended). Completes with the
  // bytes taken, which are all of them, or with the errors of
  // async_write_some (the buffers then go back at once).
  template <typename Token = asio::use_awaitable_t<>>
  auto async_write_lent(base::LentBuffers lent, Token&& token = {}) {
    std::vector<ByteRun> runs;
    runs.reserve(lent.pieces.size());
    for (base::OwnedBytes& piece : lent.pieces) {
      if (piece.len == 0) continue;
      runs.emplace_back(TunPacket::lend(std::move(piece.buffer), lent.home), 0, piece.len);
    }
    return base::detail::start_wait<std::size_t>(std::forward<Token>(token), ex_,
                                                 detail::ChunkLendBody(outgoing_, std::move(runs)));
  }

  // Ends the flow's sending side: the endpoint sends FIN (RST when the
  // reset flag is set) after the bytes already written. Idempotent.
  void shutdown_write();
  // The same, under the name byte-stream relays use for a pipe end.
  void shutdown_send() { shutdown_write(); }
  // Releases both directions (the destructor does it too).
  void close();

  // The shared reset flag.
  const std::shared_ptr<std::atomic<bool>>& reset_flag() const { return reset_; }

 private:
  friend struct ChannelStreamParts;
  std::shared_ptr<detail::ChunkCore> incoming_;  // application to flow
  std::shared_ptr<detail::ChunkCore> outgoing_;  // flow to application
  std::shared_ptr<std::atomic<bool>> reset_;
  asio::any_io_executor ex_;
  bool write_shut_ = false;
};

// A new ChannelStream and the endpoint's two ends.
struct ChannelStreamParts {
  ChannelStream stream;
  ChunkPusher to_flow;          // application to flow
  ChunkTaker from_flow;         // flow to application
  std::shared_ptr<std::atomic<bool>> reset;

  // `ex`: where operations without an executor of their own complete.
  static ChannelStreamParts create(const asio::any_io_executor& ex, std::size_t limit = kChunkChannelLimit);
};

// A new connection for the flow engine: its stream, the address the
// application connected to and the application's own address. `pending`
// is the connection's slot among those waiting for their way out: the flow
// engine releases it once the tunnel stream or the direct connection is
// open, or the flow has ended without one.
struct TunTcpFlow {
  ChannelStream stream;
  asio::ip::tcp::endpoint destination;
  asio::ip::tcp::endpoint source;
  PendingSlot pending;
};

inline constexpr std::size_t kTcpFlowChannelCapacity = 1024;
using TcpFlowQueue = base::BoundedQueue<TunTcpFlow>;
using TcpFlowSender = TcpFlowQueue::Sender;
using TcpFlowReceiver = TcpFlowQueue::Receiver;

inline std::pair<TcpFlowSender, TcpFlowReceiver> tcp_flow_channel() {
  return TcpFlowQueue::create(kTcpFlowChannelCapacity);
}

}  // namespace velt::tun
