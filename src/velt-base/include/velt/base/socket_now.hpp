#pragma once
// Socket reads and writes that the kernel can complete at once, done in
// place. An Asio operation that finds its bytes already there still hands
// its completion to the scheduler, which costs a queued handler and a poll
// of the reactor before the coroutine goes on; on a short connection that
// is most of its reads and writes. These try the socket without waiting and
// answer nothing when it would block, when this thread has completed many
// operations in place in a row (so that the other tasks of the thread get
// their turn), or where the platform has no such call (the caller then takes
// the asynchronous path, as before).
//
// Both leave the socket's own mode alone: the kernel is asked not to wait
// for this one call only.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "velt/base/bytes.hpp"
#include "velt/base/detail/wait_op.hpp"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/uio.h>
#endif

namespace velt::base {

using SocketNow = std::optional<std::pair<std::error_code, std::size_t>>;

// Pieces one gathering write takes at most.
inline constexpr std::size_t kMaxWritePieces = 16;

namespace detail {

#ifndef _WIN32
// The outcome of a non-waiting call that returned `n`: bytes, or the error
// (an end of stream on a read reads as `eof`, as Asio reports it).
inline SocketNow socket_now_outcome(long n, bool reading) {
  if (n > 0) return std::pair{std::error_code(), static_cast<std::size_t>(n)};
  if (n == 0) {
    if (reading) return std::pair{std::error_code(asio::error::eof), std::size_t{0}};
    return std::nullopt;  // nothing taken: left to the asynchronous path
  }
  const int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return std::nullopt;
  return std::pair{std::error_code(e, asio::error::get_system_category()), std::size_t{0}};
}
#endif

}  // namespace detail

// Reads what `s` holds right now into `out` (not empty); a peek leaves the
// bytes in the socket.
enum class ReadNow : bool { Take, Peek };
template <class Socket>
SocketNow read_now(Socket& s, MutableByteSpan out, ReadNow how = ReadNow::Take) {
#ifndef _WIN32
  if (!s.is_open() || !detail::may_complete_in_place()) return std::nullopt;
  const int flags = MSG_DONTWAIT | (how == ReadNow::Peek ? MSG_PEEK : 0);
  const long n = ::recv(s.native_handle(), out.data(), out.size(), flags);
  return detail::socket_now_outcome(n, true);
#else
  (void)s;
  (void)out;
  (void)how;
  return std::nullopt;
#endif
}

// Writes what `s` takes right now of `pieces` (in order, as one gathering
// write of at most `kMaxWritePieces` of them); the count may be short.
template <class Socket>
SocketNow write_now(Socket& s, std::span<const ByteSpan> pieces) {
#ifndef _WIN32
  if (pieces.empty() || !s.is_open() || !detail::may_complete_in_place()) return std::nullopt;
  iovec vec[kMaxWritePieces];
  std::size_t count = 0;
  for (const ByteSpan p : pieces) {
    if (count == kMaxWritePieces) break;
    if (p.empty()) continue;
    vec[count++] = iovec{const_cast<std::uint8_t*>(p.data()), p.size()};
  }
  if (count == 0) return std::nullopt;
  msghdr msg{};
  msg.msg_iov = vec;
  msg.msg_iovlen = count;
  const long n = ::sendmsg(s.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  return detail::socket_now_outcome(n, false);
#else
  (void)s;
  (void)pieces;
  return std::nullopt;
#endif
}

template <class Socket>
SocketNow write_now(Socket& s, ByteSpan data) {
  return write_now(s, std::span<const ByteSpan>(&data, 1));
}

// After an operation that had to wait: the thread's run of in-place
// completions starts again.
inline void socket_waited() { detail::ready_run = 0; }

// Streams the calls above work on: sockets of the platform.
template <class S>
concept NativeSocket = requires(S& s) {
  s.native_handle();
  s.is_open();
};

// The awaitable forms: in place when the socket allows, else through Asio
// as any stream. Each gives (error, bytes moved).
using IoOutcome = std::pair<std::error_code, std::size_t>;

// One read of what is there, waiting for something when nothing is.
template <class S>
asio::awaitable<IoOutcome> read_some_soon(S& s, MutableByteSpan out) {
  if constexpr (NativeSocket<S>) {
    if (auto now = read_now(s, out)) co_return *now;
    socket_waited();
  }
  auto [ec, n] = co_await s.async_read_some(asio::buffer(out.data(), out.size()),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  co_return IoOutcome{ec, n};
}

// Exactly `out.size()` bytes, or the error that cut them short.
template <class S>
asio::awaitable<IoOutcome> read_exact_soon(S& s, MutableByteSpan out) {
  std::size_t got = 0;
  if constexpr (NativeSocket<S>) {
    if (auto now = read_now(s, out)) {
      if (now->first) co_return *now;
      got = now->second;
      if (got == out.size()) co_return *now;
    }
    socket_waited();
  }
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(out.data() + got, out.size() - got),
                                           asio::experimental::as_tuple(asio::use_awaitable));
  co_return IoOutcome{ec, got + n};
}

// All of `pieces`, in order, or the error that cut them short.
template <class S>
asio::awaitable<IoOutcome> write_all_soon(S& s, std::span<const ByteSpan> pieces) {
  std::size_t total = 0;
  for (const ByteSpan p : pieces) total += p.size();
  std::size_t done = 0;
  if constexpr (NativeSocket<S>) {
    if (auto now = write_now(s, pieces)) {
      if (now->first) co_return *now;
      done = now->second;
      if (done == total) co_return *now;
    }
    socket_waited();
  }
  // What the first write left, as Asio buffers.
  asio::const_buffer rest[kMaxWritePieces];
  std::size_t count = 0;
  std::size_t skip = done;
  std::size_t at = 0;
  while (at < pieces.size()) {
    for (; at < pieces.size() && count < kMaxWritePieces; ++at) {
      ByteSpan p = pieces[at];
      const std::size_t k = std::min(skip, p.size());
      skip -= k;
      p = p.subspan(k);
      if (!p.empty()) rest[count++] = asio::buffer(p.data(), p.size());
    }
    if (count == 0) break;
    auto [ec, n] = co_await asio::async_write(s, std::span<const asio::const_buffer>(rest, count),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    done += n;
    if (ec) co_return IoOutcome{ec, done};
    count = 0;
  }
  co_return IoOutcome{std::error_code(), done};
}

template <class S>
asio::awaitable<IoOutcome> write_all_soon(S& s, ByteSpan data) {
  co_return co_await write_all_soon(s, std::span<const ByteSpan>(&data, 1));
}

}  // namespace velt::base
