#include "velt/veil/substream_relay.hpp"

#include <atomic>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "velt/base/relay.hpp"
#include "velt/base/strand.hpp"
#include "veil_mux_shared.hpp"

namespace velt::veil {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using base::Bytes;
using base::IoError;
using base::IoErrorKind;

struct MuxRelayHandle::State {
  explicit State(asio::any_io_executor s) : strand(std::move(s)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // used on the strand only
  bool done = false;                 // on the strand only
  std::atomic<bool> finished{false};
};

void MuxRelayHandle::stop() {
  if (!state_) return;
  auto s = std::move(state_);
  // The signal is not thread-safe: emit it on the relay's strand, and only
  // while the relay still runs.
  asio::post(s->strand, [s] {
    if (!s->done) s->signal.emit(asio::cancellation_type::terminal);
  });
}

bool MuxRelayHandle::finished() const { return state_ && state_->finished.load(); }

namespace {

// The session driver's side: the relay's end of the in-process pipe.
class PipeSide {
 public:
  explicit PipeSide(base::DuplexPipe& pipe) : pipe_(pipe), buffer_(kRelayChunk, 0) {}

  awaitable<base::RelayRead<IoError>> read() {
    auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buffer_), as_tuple(use_awaitable));
    if (n > 0) co_return base::RelayRead<IoError>::of(base::ByteSpan(buffer_.data(), n));
    if (ec == asio::error::eof) co_return base::RelayRead<IoError>::end();
    if (!ec) ec = asio::error::eof;
    co_return base::RelayRead<IoError>::fail(IoError::from_error_code(ec));
  }
  awaitable<std::optional<IoError>> write(base::ByteSpan data) {
    auto [ec, n] = co_await asio::async_write(pipe_, asio::buffer(data.data(), data.size()), as_tuple(use_awaitable));
    if (ec) co_return IoError::from_error_code(ec);
    if (n < data.size()) co_return IoError::with_message(IoErrorKind::WriteZero, "write zero bytes");
    co_return std::nullopt;
  }
  // The server's FIN (or the stream's end): the session driver's reads end
  // after what is buffered.
  awaitable<std::optional<IoError>> end_writes() {
    pipe_.shutdown_send();
    co_return std::nullopt;
  }

 private:
  base::DuplexPipe& pipe_;
  Bytes buffer_;
};

// The server's side: the multiplexed stream.
class StreamSide {
 public:
  explicit StreamSide(MuxStream& stream) : stream_(stream) {}

  awaitable<base::RelayRead<IoError>> read() {
    for (;;) {
      MuxItem item = co_await stream_.recv();
      if (!item || item->kind == MuxEvent::Kind::Fin) co_return base::RelayRead<IoError>::end();
      if (item->kind == MuxEvent::Kind::Reset) {
        co_return base::RelayRead<IoError>::fail(
            IoError::with_message(IoErrorKind::ConnectionReset, "mux substream reset by peer"));
      }
      if (item->data.empty()) continue;  // nothing to write
      if (!last_.empty()) stream_.give_back(std::move(last_));
      last_ = std::move(item->data);
      co_return base::RelayRead<IoError>::of(last_);
    }
  }
  awaitable<std::optional<IoError>> write(base::ByteSpan data) {
    auto sent = co_await stream_.send(Bytes(data.begin(), data.end()));
    if (!sent.ok()) co_return sent.error().to_io_error();
    co_return std::nullopt;
  }
  // The session driver shut its sending side down: one FIN.
  awaitable<std::optional<IoError>> end_writes() {
    auto closed = co_await stream_.close();
    if (!closed.ok()) co_return closed.error().to_io_error();
    co_return std::nullopt;
  }

 private:
  MuxStream& stream_;
  Bytes last_;
};

}  // namespace

awaitable<base::Result<void, IoError>> relay_mux_substream(MuxStream stream, base::DuplexPipe pipe) {
  using How = base::RelayOutcome<IoError>::How;
  PipeSide pipe_side(pipe);
  StreamSide stream_side(stream);
  base::RelayOutcome<IoError> out = co_await base::relay_both_ways<IoError>(pipe_side, stream_side);
  // Whatever the outcome: the pipe end first (the session driver's reads end,
  // its writes fail), then the stream (RST unless FIN was sent).
  pipe.close();
  { MuxStream released = std::move(stream); }
  switch (out.how) {
    case How::Finished:
      co_return base::Result<void, IoError>{};
    case How::Cancelled:
      co_return base::err(IoError::with_message(IoErrorKind::Interrupted, "substream relay stopped"));
    case How::Aborted:
    case How::Failed:
      break;
  }
  co_return base::err(out.error ? std::move(*out.error)
                                : IoError::with_message(IoErrorKind::ConnectionReset, "mux substream reset by peer"));
}

MuxStream::BytePipe MuxStream::into_byte_pipe() && {
  auto strand = base::make_strand_on(shared_ ? shared_->executor : asio::any_io_executor());
  auto [session_end, relay_end] = base::make_duplex_pipe(strand);
  auto state = std::make_shared<MuxRelayHandle::State>(strand);
  asio::co_spawn(strand, relay_mux_substream(std::move(*this), std::move(relay_end)),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              [state](std::exception_ptr, base::Result<void, IoError>) {
                                                state->done = true;
                                                state->finished.store(true);
                                              }));
  return BytePipe{std::move(session_end), MuxRelayHandle(state)};
}

}  // namespace velt::veil
