#pragma once
// The ends the client's relays are made of (see base::relay_both_ways): a
// local byte stream (a TCP socket, an adapter-side stream, a pipe in tests)
// and a tunnel stream, plus how a local stream is torn down with a reset.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/buffer.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "velt/base/buffer_home.hpp"
#include "velt/base/bytes.hpp"
#include "velt/base/io_error.hpp"
#include "velt/base/relay.hpp"
#include "velt/base/socket_now.hpp"
#include "velt/client/relay/direct_egress.hpp"
#include "velt/obs/transport_counters.hpp"
#include "velt/veil/veil_mux.hpp"

namespace velt::client {

using RelayRead = base::RelayRead<EgressError>;
using RelayOutcome = base::RelayOutcome<EgressError>;

inline void count_bytes(obs::TransportCounters& counters, obs::Counter c, std::size_t n) {
  if (n > 0) counters.add(c, n);
}

// Where a relay end counts the bytes it writes.
struct WrittenCount {
  obs::TransportCounters& counters;
  obs::Counter counter;
};

// Ends a local stream with a reset where it has one (a socket closed with
// linger 0, or a stream with its own abort); otherwise closes it.
template <class S>
void reset_local(S& s) {
  std::error_code ignored;
  if constexpr (requires(S& x, std::error_code& e) { x.set_option(asio::socket_base::linger(true, 0), e); }) {
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
  } else if constexpr (requires(S& x) { x.abort(); }) {
    s.abort();
  } else {
    s.close();
  }
}

// Whether `a` and `b` hand their work to one scheduler.
inline bool same_context(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

// `s` served by the context of `ex`: a socket is handed over to that context
// where the platform allows it, so that its completions need no hop to
// another thread; anything else (or a socket that cannot be handed over)
// comes back as it is.
template <class S>
S move_to_context(S s, const asio::any_io_executor& ex) {
  if constexpr (requires(S& x, std::error_code& e) { x.release(e); }) {
    if (same_context(s.get_executor(), ex)) return s;
    std::error_code ec;
    const auto protocol = s.local_endpoint(ec).protocol();
    if (ec) return s;
    const auto handle = s.release(ec);
    if (ec) return s;  // not supported here: it keeps its context
    S moved(ex);
    moved.assign(protocol, handle, ec);
    if (ec) {
      // Back where it was, so that it is closed; the relay then fails on
      // the closed socket it gets.
      std::error_code ignored;
      S closer(s.get_executor());
      closer.assign(protocol, handle, ignored);
    }
    return moved;
  } else {
    return s;
  }
}

// Shuts the sending side of a local stream down: a socket's send half, or a
// stream's own sending side.
template <class S>
std::error_code shutdown_local_send(S& s) {
  std::error_code ec;
  if constexpr (requires(S& x, std::error_code& e) { x.shutdown(asio::socket_base::shutdown_send, e); }) {
    s.shutdown(asio::socket_base::shutdown_send, ec);
  } else {
    s.shutdown_send();
  }
  return ec;
}

// A local byte stream as a relay end: reads of up to `buffer_size` bytes
// into a buffer allocated when the first bytes are there (a socket is first
// waited on, so an idle connection holds no buffer); writes everything
// (counted under `written_count` when given); the end of the other side
// shuts the sending side down, and whether a failure to do so matters is
// the relay's choice.
template <class S>
class LocalEnd {
 public:
  enum class Shutdown : bool { ErrorIgnored, ErrorFails };

  LocalEnd(S& stream, std::size_t buffer_size, Shutdown shutdown,
           std::optional<WrittenCount> written_count = std::nullopt)
      : s_(stream), buffer_size_(buffer_size), shutdown_(shutdown), written_count_(written_count) {}

  asio::awaitable<RelayRead> read() {
    if (buffer_.empty()) {
      if constexpr (requires(S& x) { x.async_wait(asio::socket_base::wait_read, asio::detached); }) {
        // Bytes already queued need no wait; otherwise the wait comes first.
        std::error_code available_ec;
        if (s_.available(available_ec) == 0 || available_ec) {
          auto [wait_ec] = co_await s_.async_wait(asio::socket_base::wait_read,
                                                  asio::experimental::as_tuple(asio::use_awaitable));
          if (wait_ec) co_return RelayRead::fail(EgressError::io(base::IoError::from_error_code(wait_ec)));
          // Readable with nothing queued: most often the end of the input
          // (or an error), which a small read on the stack tells without
          // taking the buffer. Many connections closing at once would
          // otherwise each allocate a whole buffer just to read nothing.
          if (s_.available(available_ec) == 0 && !available_ec) {
            std::array<std::uint8_t, 256> probe;
            auto [ec, n] = co_await base::read_some_soon(s_, base::MutableByteSpan(probe));
            if (n == 0) {
              if (!ec || ec == asio::error::eof) co_return RelayRead::end();
              co_return RelayRead::fail(EgressError::io(base::IoError::from_error_code(ec)));
            }
            // Bytes arrived in between: they are the first chunk.
            buffer_ = fresh_buffer();
            std::copy_n(probe.begin(), n, buffer_.begin());
            read_len_ = n;
            co_return RelayRead::of(base::ByteSpan(buffer_.data(), n));
          }
        }
      }
      buffer_ = fresh_buffer();
    }
    auto [ec, n] = co_await base::read_some_soon(s_, base::MutableByteSpan(buffer_));
    read_len_ = n;
    if (n > 0) co_return RelayRead::of(base::ByteSpan(buffer_.data(), n));
    if (!ec || ec == asio::error::eof) co_return RelayRead::end();
    co_return RelayRead::fail(EgressError::io(base::IoError::from_error_code(ec)));
  }
  // Read buffers come from `fresh` (a buffer of the given size, contents
  // unspecified), and take_data hands them over whole.
  void take_buffers_from(std::function<base::Bytes(std::size_t)> fresh) { fresh_ = std::move(fresh); }
  // The last read's bytes in a buffer of their own: the read buffer itself,
  // at its full size, when buffers come from elsewhere (the next read fills
  // a new one), else a copy.
  base::OwnedBytes take_data() {
    if (!fresh_) {
      return {base::Bytes(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(read_len_)), read_len_};
    }
    return {std::exchange(buffer_, fresh_buffer()), read_len_};
  }
  asio::awaitable<std::optional<EgressError>> write(base::ByteSpan data) {
    auto [ec, n] = co_await base::write_all_soon(s_, data);
    co_return written(ec, n);
  }
  // Several pieces: a socket takes them in one gathering write (fewer,
  // larger sends), any other stream one by one.
  asio::awaitable<std::optional<EgressError>> write_pieces(std::span<const base::ByteSpan> pieces) {
    if constexpr (requires(S& x, std::error_code& e) { x.set_option(asio::socket_base::linger(true, 0), e); }) {
      auto [ec, n] = co_await base::write_all_soon(s_, pieces);
      co_return written(ec, n);
    } else {
      for (const base::ByteSpan piece : pieces) {
        if (auto e = co_await write(piece)) co_return e;
      }
      co_return std::nullopt;
    }
  }
  // A stream that keeps what it is given in its own buffers (an
  // adapter-side stream) takes a tunnel read's buffers as they are.
  asio::awaitable<std::optional<EgressError>> write_lent(base::LentBuffers lent)
    requires requires(S& x, base::LentBuffers l) {
      x.async_write_lent(std::move(l), asio::experimental::as_tuple(asio::use_awaitable));
    }
  {
    auto [ec, n] = co_await s_.async_write_lent(std::move(lent), asio::experimental::as_tuple(asio::use_awaitable));
    co_return written(ec, n);
  }
  asio::awaitable<std::optional<EgressError>> end_writes() {
    const std::error_code ec = shutdown_local_send(s_);
    if (ec && shutdown_ == Shutdown::ErrorFails) co_return EgressError::io(base::IoError::from_error_code(ec));
    co_return std::nullopt;
  }

 private:

  base::Bytes fresh_buffer() { return fresh_ ? fresh_(buffer_size_) : base::Bytes(buffer_size_); }
  std::optional<EgressError> written(std::error_code ec, std::size_t n) {
    if (written_count_) count_bytes(written_count_->counters, written_count_->counter, n);
    if (ec) return EgressError::io(base::IoError::from_error_code(ec));
    return std::nullopt;
  }

  S& s_;
  std::size_t buffer_size_;
  base::Bytes buffer_;
  std::size_t read_len_ = 0;  // of the last read into buffer_
  std::function<base::Bytes(std::size_t)> fresh_;
  Shutdown shutdown_;
  std::optional<WrittenCount> written_count_;
};

// A tunnel stream as a relay end. `pending` is an item the caller already
// took from the stream; it comes first. A reset, or the stream's loss (no
// item), aborts the relay; the upstream's end-of-stream ends this direction.
// A read takes, with the first payload, those already queued behind it (up
// to kGatherBytes), so that a writer that fell behind catches up with fewer,
// larger writes. What is sent is counted as `data_bytes_sent` in `counters`.
class TunnelEnd {
 public:
  static constexpr bool gives_pieces = true;
  static constexpr std::size_t kGatherPieces = 8;
  static constexpr std::size_t kGatherBytes = 256 * 1024;

  TunnelEnd(veil::MuxStream& stream, std::optional<veil::MuxEvent> pending, obs::TransportCounters& counters)
      : stream_(stream), counters_(counters) {
    if (pending) next_ = std::move(pending);
  }

  asio::awaitable<RelayRead> read() {
    give_back_last();
    for (;;) {
      veil::MuxItem item;
      if (next_) {
        item = std::move(*next_);
        next_.reset();
      } else {
        item = co_await stream_.recv();
      }
      if (!item || item->kind == veil::MuxEvent::Kind::Reset) co_return RelayRead::abort();
      if (item->kind == veil::MuxEvent::Kind::Fin) co_return RelayRead::end();
      if (item->data.empty()) continue;
      if (!last_) last_ = std::make_unique<LastRead>();
      last_->payloads[0] = std::move(item->data);
      count_ = 1;
      break;
    }
    std::size_t total = last_->payloads[0].size();
    while (count_ < kGatherPieces && total < kGatherBytes) {
      auto more = stream_.try_recv();
      if (!more) break;
      veil::MuxItem& item = *more;
      if (item && item->kind == veil::MuxEvent::Kind::Data) {
        if (item->data.empty()) continue;
        total += item->data.size();
        last_->payloads[count_++] = std::move(item->data);
        continue;
      }
      next_ = std::move(item);  // an end, for the next read
      break;
    }
    if (count_ == 1) co_return RelayRead::of(last_->payloads[0]);
    for (std::size_t i = 0; i < count_; ++i) last_->pieces[i] = last_->payloads[i];
    co_return RelayRead::of_pieces(std::span<const base::ByteSpan>(last_->pieces.data(), count_));
  }
  asio::awaitable<std::optional<EgressError>> write(base::ByteSpan data) {
    base::OwnedBytes payload{stream_.payload_buffer(data.size()), data.size()};
    std::copy(data.begin(), data.end(), payload.buffer.begin());
    co_return co_await write_owned(std::move(payload));
  }
  // As write, with `data`'s own buffer carrying the frame's payload.
  asio::awaitable<std::optional<EgressError>> write_owned(base::OwnedBytes data) {
    const std::size_t n = data.len;
    auto sent = co_await stream_.send(std::move(data.buffer), n);
    if (!sent.ok()) co_return EgressError::mux(std::move(sent).error());
    count_bytes(counters_, obs::Counter::data_bytes_sent, n);
    co_return std::nullopt;
  }
  // The last read's payloads, lent on whole instead of given back to the
  // connection: they go back to its spares once the taker is done.
  base::LentBuffers lend_data() {
    base::LentBuffers lent;
    lent.home = stream_.payload_home();
    lent.pieces.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) {
      const std::size_t n = last_->payloads[i].size();
      lent.pieces.push_back(base::OwnedBytes{std::move(last_->payloads[i]), n});
    }
    count_ = 0;
    return lent;
  }
  // End of local input: end-of-stream on the tunnel.
  asio::awaitable<std::optional<EgressError>> end_writes() {
    auto closed = co_await stream_.close();
    if (!closed.ok()) co_return EgressError::mux(std::move(closed).error());
    co_return std::nullopt;
  }

 private:
  // The payloads of the last read go back to the connection for later frames.
  void give_back_last() {
    for (std::size_t i = 0; i < count_; ++i) stream_.give_back(std::move(last_->payloads[i]));
    count_ = 0;
  }

  veil::MuxStream& stream_;
  obs::TransportCounters& counters_;
  std::optional<veil::MuxItem> next_;  // taken from the stream, not yet read
  // The payloads of the last read, and views of them.
  struct LastRead {
    std::array<base::Bytes, kGatherPieces> payloads;
    std::array<base::ByteSpan, kGatherPieces> pieces;
  };
  std::unique_ptr<LastRead> last_;  // made at the first payload: an idle stream holds none
  std::size_t count_ = 0;           // payloads of the last read
};

}  // namespace velt::client
