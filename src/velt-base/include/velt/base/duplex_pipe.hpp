#pragma once
// DuplexPipe: one end of an in-process, bidirectional byte pipe. Each end is
// an Asio AsyncReadStream and AsyncWriteStream, so asio::async_read,
// asio::async_write and the *_some operations work on it.
//
// - Each direction buffers `capacity` bytes (65536 by default). A write to a
//   full buffer waits for room; a read from an empty buffer waits for data.
// - `shutdown_send()` ends this end's sending side: the other end reads the
//   buffered bytes, then asio::error::eof.
// - `close()` (or destroying the end) releases it: the other end reads the
//   bytes already buffered towards it, then eof, and its writes fail with
//   asio::error::broken_pipe. Operations of the closed end that were waiting
//   complete with operation_aborted.
// - Reads and writes are cancel-safe: bytes move only in the step that
//   completes the operation, so a cancelled operation moved none.
// - One read and one write may be outstanding per end at a time, from any
//   threads; all state sits behind one mutex per pipe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/base/detail/stream_waiters.hpp"

namespace velt::base {

namespace detail {

class PipeCore;

using PipeOutcome = std::optional<std::tuple<std::error_code, std::size_t>>;

// The non-template half of a pipe operation.
class PipeOpBase {
 public:
  PipeOpBase(std::shared_ptr<PipeCore> core, int side) : core_(std::move(core)), side_(side) {}
  bool cancel_read(Waiter& self);
  bool cancel_write(Waiter& self);

 protected:
  PipeOutcome attempt_read(Waiter* self, std::span<const asio::mutable_buffer> bufs);
  PipeOutcome attempt_write(Waiter* self, std::span<const asio::const_buffer> bufs);

  std::shared_ptr<PipeCore> core_;
  int side_;
};

class PipeReadBody : public PipeOpBase {
 public:
  PipeReadBody(std::shared_ptr<PipeCore> core, int side, std::vector<asio::mutable_buffer> bufs)
      : PipeOpBase(std::move(core), side), bufs_(std::move(bufs)) {}
  PipeOutcome attempt(Waiter* self) { return attempt_read(self, bufs_); }
  bool cancel(Waiter& self) { return cancel_read(self); }

 private:
  std::vector<asio::mutable_buffer> bufs_;
};

class PipeWriteBody : public PipeOpBase {
 public:
  PipeWriteBody(std::shared_ptr<PipeCore> core, int side, std::vector<asio::const_buffer> bufs)
      : PipeOpBase(std::move(core), side), bufs_(std::move(bufs)) {}
  PipeOutcome attempt(Waiter* self) { return attempt_write(self, bufs_); }
  bool cancel(Waiter& self) { return cancel_write(self); }

 private:
  std::vector<asio::const_buffer> bufs_;
};

}  // namespace detail

class DuplexPipe {
 public:
  using executor_type = asio::any_io_executor;
  static constexpr std::size_t default_capacity = 65536;

  DuplexPipe() = default;
  DuplexPipe(DuplexPipe&&) noexcept = default;
  DuplexPipe& operator=(DuplexPipe&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
      side_ = o.side_;
      ex_ = std::move(o.ex_);
    }
    return *this;
  }
  DuplexPipe(const DuplexPipe&) = delete;
  DuplexPipe& operator=(const DuplexPipe&) = delete;
  ~DuplexPipe() { close(); }

  executor_type get_executor() const { return ex_; }
  bool is_open() const { return core_ != nullptr; }

  // Completion signature void(std::error_code, std::size_t).
  template <typename MutableBufferSequence, typename Token = asio::use_awaitable_t<>>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token = {}) {
    return detail::start_wait<std::size_t>(
        std::forward<Token>(token), ex_,
        detail::PipeReadBody(core_, side_, detail::collect_buffers<asio::mutable_buffer>(buffers)));
  }

  // Completion signature void(std::error_code, std::size_t).
  template <typename ConstBufferSequence, typename Token = asio::use_awaitable_t<>>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token = {}) {
    return detail::start_wait<std::size_t>(
        std::forward<Token>(token), ex_,
        detail::PipeWriteBody(core_, side_, detail::collect_buffers<asio::const_buffer>(buffers)));
  }

  // Ends the sending side of this end (idempotent).
  void shutdown_send();
  // Releases this end (idempotent; the destructor does it too).
  void close();

  // Bytes buffered towards this end / towards the other end.
  std::size_t readable() const;
  std::size_t unread_by_peer() const;

 private:
  friend std::pair<DuplexPipe, DuplexPipe> make_duplex_pipe(const asio::any_io_executor&,
                                                             std::size_t);
  DuplexPipe(std::shared_ptr<detail::PipeCore> core, int side, asio::any_io_executor ex)
      : core_(std::move(core)), side_(side), ex_(std::move(ex)) {}

  std::shared_ptr<detail::PipeCore> core_;
  int side_ = 0;
  asio::any_io_executor ex_;
};

// Both ends of a new pipe. Operations whose completion handler has no
// executor of its own complete on `ex`.
std::pair<DuplexPipe, DuplexPipe> make_duplex_pipe(const asio::any_io_executor& ex,
                                                   std::size_t capacity = DuplexPipe::default_capacity);

}  // namespace velt::base
