#include "velt/veil/substream_relay.hpp"

#include <atomic>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "veil_mux_shared.hpp"

namespace velt::veil {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using base::Bytes;
using base::IoError;
using base::IoErrorKind;

struct MuxRelayHandle::State {
  explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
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

// Ends one direction of the relay, and with it the other.
struct RelayFailure {
  IoError error;
};

awaitable<void> pipe_to_stream(MuxStream& stream, base::DuplexPipe& pipe, std::optional<IoError>& failure) {
  const auto fail = [&failure](IoError e) -> RelayFailure {
    if (!failure) failure = e;
    return RelayFailure{std::move(e)};
  };
  Bytes buffer(kRelayChunk, 0);
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
    if (n > 0) {
      Bytes chunk(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      auto sent = co_await stream.send(std::move(chunk));
      if (!sent.ok()) throw fail(sent.error().to_io_error());
      continue;
    }
    if (ec == asio::error::eof) {
      auto closed = co_await stream.close();
      if (!closed.ok()) throw fail(closed.error().to_io_error());
      co_return;  // local side done: FIN sent
    }
    if (ec) throw fail(IoError::from_error_code(ec));
  }
}

awaitable<void> stream_to_pipe(MuxStream& stream, base::DuplexPipe& pipe, std::optional<IoError>& failure) {
  for (;;) {
    MuxItem item = co_await stream.recv();
    if (!item || item->kind == MuxEvent::Kind::Fin) {
      pipe.shutdown_send();
      co_return;  // peer side done
    }
    if (item->kind == MuxEvent::Kind::Reset) {
      IoError e = IoError::with_message(IoErrorKind::ConnectionReset, "mux substream reset by peer");
      if (!failure) failure = e;
      throw RelayFailure{std::move(e)};
    }
    if (item->data.empty()) continue;
    auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(item->data), as_tuple(use_awaitable));
    (void)n;
    if (ec) {
      IoError e = IoError::from_error_code(ec);
      if (!failure) failure = e;
      throw RelayFailure{std::move(e)};
    }
  }
}

}  // namespace

awaitable<base::Result<void, IoError>> relay_mux_substream(MuxStream stream, base::DuplexPipe pipe) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<IoError> failure;
  try {
    // `&&`: both directions must finish; a failure of either cancels the other.
    co_await (pipe_to_stream(stream, pipe, failure) && stream_to_pipe(stream, pipe, failure));
  } catch (...) {
    if (!failure) failure = IoError::with_message(IoErrorKind::Interrupted, "substream relay stopped");
  }
  pipe.close();
  { MuxStream released = std::move(stream); }
  if (failure) co_return base::err(std::move(*failure));
  co_return base::Result<void, IoError>{};
}

MuxStream::BytePipe MuxStream::into_byte_pipe() && {
  auto strand = asio::make_strand(shared_ ? shared_->executor : asio::any_io_executor());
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
