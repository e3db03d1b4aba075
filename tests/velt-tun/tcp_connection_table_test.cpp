// The connection table driven with crafted segments: which SYN opens a
// connection, and which one belongs to a connection already open.

#include "velt/tun/tcp_connection_table.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "velt/base/clock.hpp"
#include "velt/tun/tcp_segment.hpp"
#include "velt_testing.hpp"

namespace velt::tun {
namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kApp = 0x0A070002;     // 10.7.0.2
constexpr std::uint32_t kRemote = 0xC6336401;  // 198.51.100.1

// The TCP part of a segment from the application.
Bytes from_app(std::uint32_t seq, std::uint8_t flags) {
  const Bytes packet = build_tcp_segment(kApp, 40000, kRemote, 80, seq, 0, flags, 0xFFFF, {}, 1460, std::nullopt);
  return Bytes(packet.begin() + 20, packet.end());
}

struct SynAck {
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
};

asio::awaitable<SynAck> next(PacketReceiver& returned) {
  auto [ec, pkt] = co_await returned.async_receive(as_tuple(asio::use_awaitable));
  if (ec || !pkt) throw std::runtime_error("return queue ended");
  const Bytes b(pkt->bytes().begin(), pkt->bytes().end());
  const auto h = parse_tcp_header(std::span<const std::uint8_t>(b).subspan(20));
  if (!h) throw std::runtime_error("bad segment");
  co_return SynAck{h->seq, h->ack, h->flags};
}

// A SYN repeated with the same sequence number (the kernel's SYN
// retransmission) reaches the open connection and gets its SYN|ACK again;
// a SYN with a new sequence number replaces the connection.
TEST(TcpConnectionTable, RepeatedSynKeepsItsConnectionAndNewSynReplacesIt) {
  EXPECT_TRUE(velt::testing::run_async_test(2, 20s, []() -> asio::awaitable<void> {
    base::ManualClock clock;
    auto [rtx, rrx] = PacketQueue::create(kReturnQueueCapacity);
    auto [ftx, frx] = tcp_flow_channel();
    {
      TcpConnectionTable table(std::move(rtx), std::move(ftx), 1420, clock);
      const TcpKey key{kApp, 40000, kRemote, 80};

      const Bytes syn = from_app(5000, kTcpSyn);
      co_await table.on_segment(kApp, kRemote, syn);
      const SynAck first = co_await next(rrx);
      EXPECT_EQ(first.flags, kTcpSyn | kTcpAck);
      EXPECT_EQ(first.ack, 5001u);
      EXPECT_TRUE(frx.try_receive().ok()) << "the first SYN queues a flow";

      // The clock moves, so a new connection would get another ISN.
      clock.advance(1s);
      co_await table.on_segment(kApp, kRemote, syn);
      const SynAck again = co_await next(rrx);
      EXPECT_EQ(again.flags, kTcpSyn | kTcpAck);
      EXPECT_EQ(again.seq, first.seq) << "the same connection answers";
      EXPECT_EQ(again.ack, 5001u);
      EXPECT_FALSE(frx.try_receive().ok()) << "no second flow";
      EXPECT_EQ(table.size(), 1u);

      const Bytes other = from_app(9000, kTcpSyn);
      co_await table.on_segment(kApp, kRemote, other);
      const SynAck replaced = co_await next(rrx);
      EXPECT_EQ(replaced.ack, 9001u);
      EXPECT_NE(replaced.seq, first.seq) << "a new connection with a new ISN";
      EXPECT_TRUE(frx.try_receive().ok()) << "a new flow";
      EXPECT_TRUE(table.contains(key));
      EXPECT_EQ(table.size(), 1u);
    }
    // The connection tasks end with the table's channels, and the return
    // queue with the last of them: the clock outlives them all.
    for (;;) {
      auto [ec, pkt] = co_await rrx.async_receive(as_tuple(asio::use_awaitable));
      if (ec || !pkt) break;
    }
  }));
}

}  // namespace
}  // namespace velt::tun
