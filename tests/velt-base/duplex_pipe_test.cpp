/*
 * Drives both ends of an in-memory pipe made by make_duplex_pipe. Bytes written at one end are
 * buffered up to a capacity and read at the other, with separate room for each direction. A writer
 * waits while that room is full and a reader waits while nothing is buffered, until data, end of
 * stream, a close or a cancellation ends the wait. Tests that need a waiting operation spawn it,
 * poll or yield so that it can start, act on the pipe and then join it for its error and byte
 * count.
 */
#include "velt/base/duplex_pipe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "velt/base/io_error.hpp"
#include "velt_testing.hpp"

namespace velt::base {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;
using testing::run_async_test;
using testing::spawn;
using testing::yield_now;
using testing::yield_until;
using namespace std::chrono_literals;

constexpr auto kWatchdog = 30s;

// Repeatable bytes from a linear congruential generator, whose unsigned arithmetic wraps at 32
// bits. Bits 16 to 23 are used because the low bits of such a generator repeat after a short
// cycle. Seed 1 steps to 0x41c67ea6, so its first byte is 0xc6.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

// Reads until end of stream; returns the bytes and the error that ended it.
awaitable<std::pair<std::vector<std::uint8_t>, std::error_code>> read_to_end(DuplexPipe& p) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 3000> buf;
  std::error_code ec;
  while (!ec) {
    auto [e, n] = co_await p.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    // Appended before the error is looked at, so bytes that arrive together with an error are
    // kept.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    ec = e;
  }
  co_return std::make_pair(std::move(out), ec);
}

TEST(DuplexPipe, WriterWaitsWhenTheBufferIsFull) {
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = make_duplex_pipe(ex);
    const auto data = pattern(100000);
    // async_write repeats partial writes until all 100000 bytes are in, so after 65536 it waits
    // for room for the other 34464.
    auto writer = spawn(ex, asio::async_write(a, asio::buffer(data), use_awaitable));
    std::function<bool()> filled = [&] { return b.readable() == DuplexPipe::default_capacity; };
    const bool full = co_await yield_until(filled);
    EXPECT_TRUE(full);
    for (int i = 0; i < 100; ++i) co_await yield_now();
    EXPECT_FALSE(writer.done()) << "65536 bytes buffered; the rest must wait";
    EXPECT_EQ(b.readable(), 65536u);

    std::vector<std::uint8_t> got(data.size());
    // Each read frees room, so the writer resumes and the rest flows through while got fills up.
    const std::size_t n = co_await asio::async_read(b, asio::buffer(got), use_awaitable);
    EXPECT_EQ(n, data.size());
    EXPECT_EQ(got, data);
    const std::size_t written = co_await writer.join();
    EXPECT_EQ(written, data.size());
  });
}

TEST(DuplexPipe, ShutdownSendGivesEndOfStreamAfterTheBufferedBytes) {
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = make_duplex_pipe(ex);
    // The temporary string lives until the end of the full expression, which includes the
    // co_await, so the buffer stays valid while the write runs.
    co_await asio::async_write(a, asio::buffer(std::string("hello")), use_awaitable);
    a.shutdown_send();
    auto [bytes, ec] = co_await read_to_end(b);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello");
    EXPECT_EQ(ec, asio::error::eof);

    // The other direction still works.
    co_await asio::async_write(b, asio::buffer(std::string("back")), use_awaitable);
    std::string back(4, '\0');
    co_await asio::async_read(a, asio::buffer(back), use_awaitable);
    EXPECT_EQ(back, "back");

    // Writing after the shutdown fails.
    auto [wec, wn] = co_await a.async_write_some(asio::buffer(std::string("x")), as_tuple(use_awaitable));
    EXPECT_EQ(wec, asio::error::broken_pipe);
    EXPECT_EQ(wn, 0u);
  });
}

TEST(DuplexPipe, ReleasingAnEndGivesEofToReadsAndBrokenPipeToWrites) {
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = make_duplex_pipe(ex, 16);
    co_await asio::async_write(a, asio::buffer(std::string("tail")), use_awaitable);
    // b fills a's direction and waits for room when a goes.
    const auto data = pattern(40);
    // 16 of the 40 bytes fit and 24 wait. as_tuple keeps the byte count, which a thrown error
    // would lose.
    auto blocked = spawn(ex, asio::async_write(b, asio::buffer(data), as_tuple(use_awaitable)));
    std::function<bool()> filled = [&] { return a.readable() == 16; };
    const bool full = co_await yield_until(filled);
    EXPECT_TRUE(full);
    a.close();
    EXPECT_FALSE(a.is_open());

    auto [ec, n] = co_await blocked.join();
    EXPECT_EQ(ec, asio::error::broken_pipe);
    // Bytes accepted into the buffer count as written even though a never read them.
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(IoError::from_error_code(ec).kind(), IoErrorKind::BrokenPipe);

    auto [bytes, rec] = co_await read_to_end(b);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "tail");
    EXPECT_EQ(rec, asio::error::eof);
    auto [wec, wn] = co_await b.async_write_some(asio::buffer(data), as_tuple(use_awaitable));
    EXPECT_EQ(wec, asio::error::broken_pipe);
  });
}

TEST(DuplexPipe, DestroyingAnEndReleasesIt) {
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Declared outside the block so that it outlives a, which is destroyed at the closing brace
    // without a call to close().
    DuplexPipe b;
    {
      auto [a, other] = make_duplex_pipe(ex);
      b = std::move(other);
      co_await asio::async_write(a, asio::buffer(std::string("bye")), use_awaitable);
    }
    auto [bytes, ec] = co_await read_to_end(b);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "bye");
    EXPECT_EQ(ec, asio::error::eof);
  });
}

TEST(DuplexPipe, PendingReadOfAClosedEndIsAborted) {
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = make_duplex_pipe(ex);
    std::array<std::uint8_t, 8> buf;
    auto pending = spawn(ex, a.async_read_some(asio::buffer(buf), as_tuple(use_awaitable)));
    for (int i = 0; i < 10; ++i) co_await yield_now();
    a.close();
    auto [ec, n] = co_await pending.join();
    // A read on the end that was itself closed is aborted, whereas a closed peer gives eof.
    EXPECT_EQ(ec, asio::error::operation_aborted);
    EXPECT_EQ(n, 0u);
  });
}

TEST(DuplexPipe, CancelledReadTakesNoBytes) {
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = make_duplex_pipe(ex);
    std::array<std::uint8_t, 8> buf{};
    asio::cancellation_signal sig;
    auto pending = spawn(ex, b.async_read_some(asio::buffer(buf), asio::bind_cancellation_slot(
                                                                      sig.slot(), as_tuple(use_awaitable))));
    for (int i = 0; i < 10; ++i) co_await yield_now();
    co_await asio::async_write(a, asio::buffer(std::string("abc")), use_awaitable);
    sig.emit(asio::cancellation_type::terminal);
    auto [ec, n] = co_await pending.join();
    // The write may complete the read before the signal is emitted, so two outcomes are allowed: n
    // is 3 with no error, or n is 0 with operation_aborted. Reading the missing 3 - n bytes shows
    // that none were lost in either case.
    std::string rest(3 - n, '\0');
    co_await asio::async_read(b, asio::buffer(rest), use_awaitable);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), n) + rest, "abc");
    if (ec) {
      EXPECT_EQ(ec, asio::error::operation_aborted);
      EXPECT_EQ(n, 0u);
    }
  });
}

TEST(DuplexPipe, EmptyBuffersCompleteAtOnce) {
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = make_duplex_pipe(ex);
    // Nothing is buffered, so a read into a non-empty buffer would wait here.
    std::size_t n = co_await b.async_read_some(asio::mutable_buffer(), use_awaitable);
    EXPECT_EQ(n, 0u);
    n = co_await a.async_write_some(asio::const_buffer(), use_awaitable);
    EXPECT_EQ(n, 0u);
  });
}

// Reads of buffered bytes and writes into room complete in place: a
// coroutine running them posts no handler (counted as the handlers a fresh
// single-threaded context runs, next to a coroutine that does nothing).
TEST(DuplexPipe, ReadyReadsAndWritesPostNothing) {
  auto handlers_run = [](const std::function<awaitable<void>(asio::any_io_executor)>& body) {
    asio::io_context io;
    bool finished = false;
    asio::co_spawn(io, body(io.get_executor()), [&finished](std::exception_ptr e) { finished = !e; });
    detail::ready_run = 0;  // a fresh run of in-place completions on this thread
    // run() returns how many handlers it executed, which is the figure compared at the end.
    const std::size_t n = io.run();
    EXPECT_TRUE(finished);
    return n;
  };
  const std::size_t bare = handlers_run([](asio::any_io_executor) -> awaitable<void> { co_return; });
  const std::size_t ready = handlers_run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = make_duplex_pipe(ex, 64);
    const auto data = pattern(48, 3);
    std::vector<std::uint8_t> got(64);
    // Four rounds move 192 bytes through a capacity of 64, so each read must give its room back
    // for the later writes to complete in place.
    for (int round = 0; round < 4; ++round) {
      EXPECT_EQ(co_await a.async_write_some(asio::buffer(data), use_awaitable), data.size());
      auto [ec, n] = co_await b.async_read_some(asio::buffer(got), as_tuple(use_awaitable));
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, data.size());
      EXPECT_TRUE(n == data.size() && std::equal(data.begin(), data.end(), got.begin()));
    }
    // Towards the other end: a write that fits only partly takes what fits.
    const auto big = pattern(100, 4);
    EXPECT_EQ(co_await b.async_write_some(asio::buffer(big), use_awaitable), 64u);
    EXPECT_EQ(co_await a.async_read_some(asio::buffer(got), use_awaitable), 64u);
    b.shutdown_send();
    auto [end, none] = co_await a.async_read_some(asio::buffer(got), as_tuple(use_awaitable));
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_EQ(none, 0u);
  });
  EXPECT_EQ(ready, bare);
}

// Both directions at once, with many threads and odd chunk sizes: every byte
// arrives once and in order.
awaitable<void> pump(DuplexPipe& p, const std::vector<std::uint8_t>& data) {
  std::size_t off = 0;
  std::size_t step = 1;
  while (off < data.size()) {
    // Chunk sizes run 8, 57, 400, 2801, 9635 and so on, within 1 to 9973. They are never zero, so
    // the loop moves on, and some exceed the 4096-byte capacity used below, so the writer has to
    // wait inside a chunk.
    step = step * 7 % 9973 + 1;
    const std::size_t n = std::min(step, data.size() - off);
    off += co_await asio::async_write(p, asio::buffer(data.data() + off, n), use_awaitable);
  }
  // Without this the matching drain would wait for an end of stream that never comes.
  p.shutdown_send();
}

awaitable<void> drain(DuplexPipe& p, const std::vector<std::uint8_t>& want) {
  auto [bytes, ec] = co_await read_to_end(p);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(bytes == want) << "got " << bytes.size() << " bytes of " << want.size();
}

TEST(DuplexPipe, BothDirectionsUnderLoad) {
  run_async_test(4, 120s, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = make_duplex_pipe(ex, 4096);
    // The seeds differ, so bytes delivered in the wrong direction would not compare equal.
    const auto up = pattern(1 << 20, 7);
    const auto down = pattern(1 << 20, 9);
    // Each coroutine has a strand of its own, so the reading and writing sides of one end may run
    // on different threads at the same time. The && operator resumes once all four have finished,
    // so a, b and the data outlive their use.
    co_await (asio::co_spawn(asio::make_strand(ex), pump(a, up), use_awaitable) &&
              asio::co_spawn(asio::make_strand(ex), drain(b, up), use_awaitable) &&
              asio::co_spawn(asio::make_strand(ex), pump(b, down), use_awaitable) &&
              asio::co_spawn(asio::make_strand(ex), drain(a, down), use_awaitable));
  });
}

}  // namespace
}  // namespace velt::base
