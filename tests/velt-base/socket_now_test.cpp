#include "velt/base/socket_now.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "velt_testing.hpp"

namespace velt::base {
namespace {

using asio::awaitable;
using asio::ip::tcp;
using testing::run_async_test;
using namespace std::chrono_literals;

// Two connected loopback TCP sockets on the caller's context.
awaitable<std::pair<tcp::socket, tcp::socket>> connected_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(ex);
  co_await a.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket b = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair{std::move(a), std::move(b)};
}

Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

#ifndef _WIN32
TEST(SocketNow, ReadsWhatIsQueuedAndAnswersNothingWhenItWouldWait) {
  ASSERT_TRUE(run_async_test(1, 10s, []() -> awaitable<void> {
    auto [a, b] = co_await connected_pair();
    std::array<std::uint8_t, 8> buf{};
    socket_waited();
    EXPECT_FALSE(read_now(b, MutableByteSpan(buf)).has_value()) << "nothing sent yet";

    const Bytes sent = pattern(5);
    const ByteSpan piece(sent);
    auto wrote = write_now(a, std::span<const ByteSpan>(&piece, 1));
    CO_ASSERT(wrote.has_value());
    EXPECT_FALSE(wrote->first);
    EXPECT_EQ(wrote->second, 5u);

    // A peek leaves the bytes where they are; a read then takes them.
    std::size_t peeked = 0;
    for (int i = 0; i < 1000 && peeked == 0; ++i) {
      socket_waited();
      co_await b.async_wait(tcp::socket::wait_read, asio::use_awaitable);
      auto p = read_now(b, MutableByteSpan(buf).first(1), ReadNow::Peek);
      if (p && !p->first) peeked = p->second;
    }
    CO_ASSERT_EQ(peeked, 1u);
    EXPECT_EQ(buf[0], sent[0]);
    socket_waited();
    auto got = read_now(b, MutableByteSpan(buf));
    CO_ASSERT(got.has_value());
    EXPECT_FALSE(got->first);
    CO_ASSERT_EQ(got->second, 5u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 5), sent);

    // The end of the stream reads as eof, as Asio reports it.
    a.shutdown(tcp::socket::shutdown_send);
    co_await b.async_wait(tcp::socket::wait_read, asio::use_awaitable);
    socket_waited();
    auto end = read_now(b, MutableByteSpan(buf));
    CO_ASSERT(end.has_value());
    EXPECT_EQ(end->first, asio::error::eof);
    EXPECT_EQ(end->second, 0u);

    // A closed socket is left to the asynchronous path, which reports it.
    b.close();
    EXPECT_FALSE(read_now(b, MutableByteSpan(buf)).has_value());
  }));
}

TEST(SocketNow, ARunOfInPlaceCompletionsEndsSoThatOtherTasksGetTheirTurn) {
  ASSERT_TRUE(run_async_test(1, 10s, []() -> awaitable<void> {
    auto [a, b] = co_await connected_pair();
    const Bytes one = pattern(1);
    socket_waited();
    int in_place = 0;
    for (int i = 0; i < 1000; ++i) {
      if (!write_now(a, ByteSpan(one)).has_value()) break;
      ++in_place;
    }
    // The socket takes many more single bytes than this: the limit stopped it.
    EXPECT_GT(in_place, 0);
    EXPECT_LT(in_place, 1000);
    // An operation that waited starts a new run.
    socket_waited();
    EXPECT_TRUE(write_now(a, ByteSpan(one)).has_value());
  }));
}
#endif

// The awaitable forms move every byte, in order, whether the socket takes
// them at once or only once the other side reads: a table of sizes, from
// one byte to more than the socket buffers hold.
TEST(SocketNow, WholeReadsAndWritesArriveIntactAtAnySize) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{8} << 20}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(run_async_test(2, 30s, [size]() -> awaitable<void> {
      auto [a, b] = co_await connected_pair();
      const Bytes sent = pattern(size);
      // Sent as three pieces of uneven length, read back in one exact read.
      const std::size_t cut1 = size / 3, cut2 = size - size / 5;
      const std::array<ByteSpan, 3> pieces{ByteSpan(sent).first(cut1), ByteSpan(sent).subspan(cut1, cut2 - cut1),
                                           ByteSpan(sent).subspan(cut2)};
      Bytes got(size);
      using namespace asio::experimental::awaitable_operators;
      auto [wrote, read] = co_await (write_all_soon(a, std::span<const ByteSpan>(pieces)) &&
                                     read_exact_soon(b, MutableByteSpan(got)));
      EXPECT_FALSE(wrote.first);
      EXPECT_EQ(wrote.second, size);
      EXPECT_FALSE(read.first);
      EXPECT_EQ(read.second, size);
      EXPECT_TRUE(got == sent);

      // Then the end: a read of more than is left fails with eof.
      a.shutdown(tcp::socket::shutdown_send);
      std::array<std::uint8_t, 4> more{};
      auto after = co_await read_exact_soon(b, MutableByteSpan(more));
      EXPECT_EQ(after.first, asio::error::eof);
      auto some = co_await read_some_soon(b, MutableByteSpan(more));
      EXPECT_EQ(some.first, asio::error::eof);
      EXPECT_EQ(some.second, 0u);
    }));
  }
}

}  // namespace
}  // namespace velt::base
