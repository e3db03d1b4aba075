#pragma once
// The stream multiplexer: many independent byte streams over one connection.
//
// - MuxDispatcher: a cheaply copied handle on one multiplexed connection. It
//   opens streams (the OPEN payload is an encoded TWXP request) and sends and
//   receives connection-level control payloads on stream 0.
// - MuxStream: one stream, owned by one user: send, recv, close (FIN) and
//   release (RST unless closed).
// - The driver task, started by MuxDispatcher::create, alone reads and writes
//   the underlying byte stream: one multiplexer frame per transport frame,
//   a keepalive on stream 0 every keepalive period, local back-pressure
//   through per-stream and per-connection byte budgets. The wire has no
//   per-stream flow control, so a stream whose user stops taking data holds
//   the whole connection's reader once its budget is full. A lone stream
//   may do so for as long as it likes (that is its back-pressure); one that
//   keeps the reader waiting for `stalled_stream_limit` while other streams
//   of the connection are still receiving is reset, so that it stalls them
//   for that long at most.
//
// The driver ends when the connection fails, or once every dispatcher copy
// and every stream handle is gone. From then on streams yield what was
// queued for them and then nothing, and every send fails with `Closed`.
//
// The driver runs over any asynchronous byte stream (camouflaged TLS, a TCP
// socket, a DuplexPipe) through MuxTransport.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "velt/base/bounded_queue.hpp"
#include "velt/base/buffer_home.hpp"
#include "velt/base/bytes.hpp"
#include "velt/base/clock.hpp"
#include "velt/base/duplex_pipe.hpp"
#include "velt/base/result.hpp"
#include "velt/base/signal.hpp"
#include "velt/veil/veil_mux_frame.hpp"

namespace velt::veil {

// Limits, periods and queue sizes of one multiplexed connection.
struct MuxOptions {
  std::size_t max_streams = 8;                        // registered streams, both directions
  std::size_t stream_budget = 1048576;                // unread bytes per stream
  std::size_t connection_budget = 16777216;           // unread bytes per connection
  std::chrono::milliseconds keepalive_period{15000};
  std::size_t command_queue = 64;
  std::size_t incoming_queue = 16;
  std::size_t control_queue = 16;
  std::size_t event_queue = 64;                       // data events per stream
  // How long one stream over its budget (or with a full event queue) may
  // keep the reader waiting while other streams of the connection have not
  // ended; then it is reset. Not applied to a connection's only stream.
  std::chrono::milliseconds stalled_stream_limit{5000};
  std::uint32_t first_stream_id = 1;                  // odd; ids step by 2
  base::Clock* clock = nullptr;                       // keepalive timing and stream limits; required
};

// What a stream receives.
struct MuxEvent {
  enum class Kind : std::uint8_t { Data, Fin, Reset };
  Kind kind = Kind::Data;
  base::Bytes data;  // Data only

  static MuxEvent data_of(base::Bytes b) { return MuxEvent{Kind::Data, std::move(b)}; }
  static MuxEvent fin() { return MuxEvent{Kind::Fin, {}}; }
  static MuxEvent reset() { return MuxEvent{Kind::Reset, {}}; }
  bool operator==(const MuxEvent&) const = default;
};

// One item of MuxStream::recv: an event, or nothing once the stream is gone
// (unregistered, or the connection ended) and everything queued was taken.
using MuxItem = std::optional<MuxEvent>;

// Whether a stream's OPEN frame has left. Shared by the stream and its OPEN
// command: a stream released while its OPEN still waits in the queue
// withdraws it, so that neither the OPEN nor an RST goes out.
enum class MuxOpenState : std::uint8_t { Queued, Written, Withdrawn };

// One frame to write.
struct MuxCommand {
  MuxCommand() = default;
  MuxCommand(std::uint32_t id, std::uint8_t f, base::Bytes p = {},
             std::shared_ptr<std::atomic<MuxOpenState>> open = nullptr)
      : stream_id(id), flags(f), payload(std::move(p)), payload_len(payload.size()), open_state(std::move(open)) {}
  // A DATA frame carrying the first `len` bytes of `buffer`.
  static MuxCommand data_of(std::uint32_t id, base::Bytes buffer, std::size_t len) {
    MuxCommand c(id, kMuxFlagData, std::move(buffer));
    c.payload_len = len;
    return c;
  }
  base::ByteSpan frame_payload() const { return base::ByteSpan(payload).first(payload_len); }

  std::uint32_t stream_id = 0;
  std::uint8_t flags = 0;  // 0: no frame (wakes the writer)
  base::Bytes payload;     // its first payload_len bytes are the frame's
  std::size_t payload_len = 0;
  std::shared_ptr<std::atomic<MuxOpenState>> open_state;  // OPEN frames of our streams
};

// One frame on its way out: its headers and its payload, apart.
struct FrameParts {
  base::ByteSpan head;
  base::ByteSpan body;
};

// The byte stream under a multiplexed connection.
class MuxTransport {
 public:
  virtual ~MuxTransport() = default;
  // Reads at least one byte into `buf`; asio::error::eof at the end of the stream.
  virtual asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(base::MutableByteSpan buf) = 0;
  // Writes (and flushes) all of `data`.
  virtual asio::awaitable<std::error_code> write_all(base::ByteSpan data) = 0;
  // Writes (and flushes) `head` followed by `body`, as write_all of the two
  // joined does; transports that can gather them override it to spare the
  // copy into one buffer.
  virtual asio::awaitable<std::error_code> write_all_parts(base::ByteSpan head, base::ByteSpan body) {
    joined_.assign(head.begin(), head.end());
    joined_.insert(joined_.end(), body.begin(), body.end());
    co_return co_await write_all(base::ByteSpan(joined_));
  }
  // Writes (and flushes) every frame of `frames` in order, as write_all_parts
  // of each does; transports that can put them out together override it, so
  // that frames queued while the last write was under way leave in one go.
  virtual asio::awaitable<std::error_code> write_all_frames(std::span<const FrameParts> frames) {
    for (const FrameParts& f : frames) {
      if (std::error_code ec = co_await write_all_parts(f.head, f.body)) co_return ec;
    }
    co_return std::error_code();
  }
  // Releases the stream; pending operations complete with an error.
  virtual void close() = 0;

 private:
  base::Bytes joined_;
};

// Any Asio AsyncReadStream + AsyncWriteStream with a `close()`.
template <typename Stream>
class AsioMuxTransport final : public MuxTransport {
 public:
  explicit AsioMuxTransport(Stream stream) : stream_(std::move(stream)) {}

  asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(base::MutableByteSpan buf) override {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
  }
  asio::awaitable<std::error_code> write_all(base::ByteSpan data) override {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }
  asio::awaitable<std::error_code> write_all_parts(base::ByteSpan head, base::ByteSpan body) override {
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head.data(), head.size()),
                                                  asio::buffer(body.data(), body.size())};
    auto [ec, n] = co_await asio::async_write(stream_, parts, asio::experimental::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }
  asio::awaitable<std::error_code> write_all_frames(std::span<const FrameParts> frames) override {
    gathered_.clear();
    for (const FrameParts& f : frames) {
      gathered_.push_back(asio::buffer(f.head.data(), f.head.size()));
      gathered_.push_back(asio::buffer(f.body.data(), f.body.size()));
    }
    auto [ec, n] = co_await asio::async_write(stream_, gathered_, asio::experimental::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }
  void close() override {
    std::error_code ignored;
    if constexpr (requires(Stream& s, std::error_code& e) { s.close(e); }) {
      stream_.close(ignored);
    } else {
      stream_.close();
    }
  }

 private:
  Stream stream_;
  std::vector<asio::const_buffer> gathered_;  // kept between writes: no allocation per batch
};

struct MuxShared;
class MuxStream;
class ShadeTlsStream;

// The camouflaged TLS stream as a multiplexer transport: every frame is
// sealed into records and flushed.
std::unique_ptr<MuxTransport> make_shade_tls_mux_transport(ShadeTlsStream stream);
class MuxRelayHandle;

class MuxDispatcher {
 public:
  // Starts the driver on a strand of `ex` over `transport` and returns the
  // first handle on the connection. `options.clock` must be set (else
  // std::invalid_argument); nothing else fails.
  static MuxDispatcher create(const asio::any_io_executor& ex, std::unique_ptr<MuxTransport> transport,
                              MuxOptions options = {});
  // Over an established camouflaged connection (the upstream connector's case).
  static MuxDispatcher create(const asio::any_io_executor& ex, ShadeTlsStream stream, MuxOptions options = {});
  template <typename Stream>
  static MuxDispatcher create(Stream stream, MuxOptions options = {}) {
    auto ex = stream.get_executor();
    return create(ex, std::make_unique<AsioMuxTransport<Stream>>(std::move(stream)), options);
  }

  MuxDispatcher() = default;

  // Opens a stream with `open_request` as its OPEN payload. Errors: Closed
  // (connection not alive, or its identifiers are used up), TooManyStreams.
  asio::awaitable<base::Result<MuxStream, MuxError>> open_stream(base::Bytes open_request);
  // Sends one control message as a DATA frame on stream 0.
  asio::awaitable<base::Result<void, MuxError>> send_control(base::Bytes message);
  // The next control payload received on stream 0; nothing once the
  // connection has ended and every payload was taken. Concurrent callers
  // take turns; each payload goes to exactly one caller.
  asio::awaitable<std::optional<base::Bytes>> recv_control();
  // As recv_control, but gives up at `deadline` (status TimedOut); a payload
  // that arrives is never lost to the deadline.
  asio::awaitable<base::Received<base::Bytes>> recv_control_until(base::Clock& clock,
                                                                  base::Clock::TimePoint deadline);
  // The next stream the peer opened; nothing once the connection has ended.
  // (This client's upstream connections never take these; the test
  // upstream's server side does.)
  asio::awaitable<std::optional<MuxStream>> accept_stream();

  bool alive() const;
  // Where the connection's driver runs (on a strand of it).
  asio::any_io_executor executor() const;
  // Marks the connection dead for new streams (the heartbeat gives up on
  // it); streams already open keep working while the driver runs.
  void mark_dead();
  // Marks the connection dead and, when it carries no more than
  // `idle_streams` streams, ends it as well: the driver writes what is
  // queued and closes the connection, although handles on it remain.
  void retire(std::size_t idle_streams = 0);
  // Marks the connection dead and ends it now, without writing what is
  // still queued (a peer that has gone silent would never take it): every
  // open stream gets what was received for it and then a reset, never an
  // orderly end.
  void abort();
  // Since when the connection has heard nothing from the peer while its
  // reader waited for bytes (the last frame received, the end of the last
  // wait for a stream's room, or the connection's start), on the
  // connection's clock; nothing while the reader waits for a stream's user
  // to take data, which is back-pressure, not silence.
  std::optional<base::Clock::TimePoint> silent_since() const;
  std::size_t open_streams() const;
  std::size_t buffered_bytes() const;
  // Whether one stream has kept the reader waiting for a while now (see
  // MuxOptions::stalled_stream_limit): a new stream here would wait too.
  bool reader_held() const;
  // Payload buffers kept for reuse (see MuxStream::give_back).
  std::size_t spare_buffers() const;
  std::size_t max_streams() const;
  // Lowers the stream limit to `limit` (at least 1; never raises it): the
  // peer agreed to carry no more. Streams already open stay open.
  void limit_streams(std::size_t limit);
  // True once the driver has run its end sequence.
  bool driver_ended() const;
  // Calls `watch` (replacing an earlier watcher; empty removes it) whenever
  // this connection may have room for one more stream again or stops taking
  // new ones: a stream went away or an open did not go through, or the
  // connection was marked dead, retired or ended. Called on the thread that
  // made the change, outside this connection's locks; it must be short and
  // must not block.
  void watch_room(std::function<void()> watch);
  // A queue that ends, with nothing ever sent on it, once every dispatcher
  // handle on this connection is gone: for a task that keeps only a weak
  // hold on the connection and should end with it.
  base::Signal::Listener handles_gone() const;
  // Keeps `held` (with whatever it was given before) until this connection
  // is gone: its driver has ended and no handle or stream on it remains.
  void hold_until_gone(std::shared_ptr<const void> held);

  bool valid() const { return core_ != nullptr; }

 private:
  struct Core;

 public:
  // A handle that does not keep the connection: `lock` gives a dispatcher
  // only while some other copy still exists.
  class Weak {
   public:
    Weak() = default;
    std::optional<MuxDispatcher> lock() const;

   private:
    friend class MuxDispatcher;
    std::weak_ptr<Core> core_;
  };
  Weak weak() const;

 private:
  explicit MuxDispatcher(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

class MuxStream {
 public:
  MuxStream() = default;
  MuxStream(MuxStream&& o) noexcept;
  MuxStream& operator=(MuxStream&& o) noexcept;
  MuxStream(const MuxStream&) = delete;
  MuxStream& operator=(const MuxStream&) = delete;
  // Release: sends RST unless close() was called, gives the budget of
  // unread data back and unregisters the stream. Never waits.
  ~MuxStream() { release(); }

  std::uint32_t id() const { return id_; }
  // The OPEN payload of a stream the peer opened (empty for ours).
  const base::Bytes& open_payload() const { return open_payload_; }
  bool valid() const { return shared_ != nullptr; }
  // Where the connection's driver runs (on a strand of it).
  asio::any_io_executor executor() const;
  // The streams open on this stream's connection now, itself included.
  std::size_t connection_streams() const;
  // For a stream whose data the client takes as it comes (the session
  // stream): it never counts as a stream waiting behind another one that
  // holds the connection's reader, so a connection's only other stream keeps
  // plain back-pressure.
  void mark_drained_here();

  // Queues `data` as one DATA frame (empty data sends nothing). Errors:
  // Closed; a payload above 65526 bytes fails with the codec error
  // PayloadTooLarge and leaves the connection alone.
  asio::awaitable<base::Result<void, MuxError>> send(base::Bytes data);
  // As send of the first `len` bytes of `buffer` (at most its size). The
  // buffer goes to the connection's spares whole once the frame is written,
  // so that a later payload_buffer of up to its size needs no clearing.
  asio::awaitable<base::Result<void, MuxError>> send(base::Bytes buffer, std::size_t len);
  // Queues one DATA frame with no payload (a server's first-frame
  // confirmation of a TCP connect; the receiver sees an empty Data event).
  // Errors: Closed.
  asio::awaitable<base::Result<void, MuxError>> send_empty();
  asio::awaitable<MuxItem> recv();
  // As recv, without waiting: an event already queued, or the end of the
  // stream (an empty item); nothing when no event is queued now.
  std::optional<MuxItem> try_recv();
  // Hands the data of a received event back once the caller is done with
  // it, for the connection to receive later frames into (optional: a buffer
  // that is simply dropped is freed as usual).
  void give_back(base::Bytes payload);
  // Where the data of received events goes back when the caller lends it
  // on (see base::BufferHome): the connection's spares, which outlive the
  // connection while buffers are out. Null for an invalid stream.
  std::shared_ptr<base::BufferHome> payload_home() const;
  // A buffer of `n` bytes, its contents unspecified, to fill and send: one
  // the connection has done with when it has one, else a new one.
  base::Bytes payload_buffer(std::size_t n);
  // As recv, but gives up at `deadline` (status TimedOut); an event that
  // arrives is never lost to the deadline, and the stream stays usable.
  asio::awaitable<base::Received<MuxEvent>> recv_until(base::Clock& clock, base::Clock::TimePoint deadline);
  asio::awaitable<base::Received<MuxEvent>> recv_for(base::Clock::Duration timeout);
  // Half-closes: one FIN frame, once.
  asio::awaitable<base::Result<void, MuxError>> close();

  // Joins the stream to an in-process byte pipe and returns the other end
  // with the relay task's handle (releasing the handle stops the relay).
  struct BytePipe;
  BytePipe into_byte_pipe() &&;

 private:
  friend class MuxDispatcher;
  friend struct MuxShared;
  using EventQueue = base::BoundedQueue<MuxEvent>;
  using CommandQueue = base::BoundedQueue<MuxCommand>;

  void release();
  void take_budget_back(const MuxEvent& e);
  // An event already queued (status Item) or the end of the stream (status
  // Ended), taken without waiting; nothing when the queue is just empty.
  std::optional<base::Received<MuxEvent>> take_queued();

  std::shared_ptr<MuxShared> shared_;
  CommandQueue::Sender commands_;
  EventQueue::Receiver events_;
  std::shared_ptr<std::atomic<std::size_t>> stream_buffered_;
  std::shared_ptr<std::atomic<MuxOpenState>> open_state_;  // null: the peer opened it
  base::Bytes open_payload_;
  std::uint32_t id_ = 0;
  bool fin_sent_ = false;
  bool no_reset_on_release_ = false;
};

}  // namespace velt::veil
