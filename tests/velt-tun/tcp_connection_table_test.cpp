// The connection table driven with crafted segments: which SYN opens a
// connection, and which one belongs to a connection already open.

#include "velt/tun/tcp_connection_table.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/write.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "velt/base/clock.hpp"
#include "velt/base/worker_threads.hpp"
#include "velt/tun/tcp_segment.hpp"
#include "velt_testing.hpp"

namespace velt::tun {
namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kApp = 0x0A070002;     // 10.7.0.2
constexpr std::uint32_t kRemote = 0xC6336401;  // 198.51.100.1

// The TCP part of a segment from the application (a SYN with the MSS
// option).
Bytes from_app(std::uint32_t seq, std::uint8_t flags, std::uint32_t ack = 0, std::uint16_t port = 40000) {
  std::optional<std::uint16_t> mss;
  if (flags & kTcpSyn) mss = 1460;
  const Bytes packet = build_tcp_segment(kApp, port, kRemote, 80, seq, ack, flags, 0xFFFF, {}, mss, std::nullopt);
  return Bytes(packet.begin() + 20, packet.end());
}

struct SynAck {
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
};

asio::awaitable<SynAck> next(PacketReceiver& returned) {
  auto [ec, pkt] = co_await returned.async_receive(as_tuple(asio::use_awaitable));
  if (ec || !pkt) throw std::runtime_error("lane ended");
  const Bytes b(pkt->bytes().begin(), pkt->bytes().end());
  const auto h = parse_tcp_header(std::span<const std::uint8_t>(b).subspan(20));
  if (!h) throw std::runtime_error("bad segment");
  co_return SynAck{h->seq, h->ack, h->flags};
}

// The flags of every packet queued now.
std::vector<std::uint8_t> queued_flags(PacketReceiver& returned) {
  std::vector<std::uint8_t> flags;
  for (auto pkt = returned.try_receive(); pkt; pkt = returned.try_receive()) flags.push_back(pkt->bytes()[33]);
  return flags;
}

// A SYN repeated with the same sequence number (the kernel's SYN
// retransmission) reaches the open connection and gets its SYN|ACK again;
// a SYN with a new sequence number replaces the connection.
TEST(TcpConnectionTable, RepeatedSynKeepsItsConnectionAndNewSynReplacesIt) {
  EXPECT_TRUE(velt::testing::run_async_test(2, 20s, []() -> asio::awaitable<void> {
    base::ManualClock clock;
    auto [rtx, rrx] = PacketQueue::create(kForwardedLaneCapacity);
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

// A reset, received or sent, ends the connection: it leaves the table (at
// once when received, on the next tick once its task has ended when sent),
// its task ends after the linger, and nothing is sent after it, not even the
// data still unacknowledged.
TEST(TcpConnectionTable, ResetsFreeTheEntryAndTheTask) {
  for (const bool received : {true, false}) {
    SCOPED_TRACE(received ? "reset received" : "reset sent");
    EXPECT_TRUE(velt::testing::run_async_test(2, 20s, [received]() -> asio::awaitable<void> {
      base::ManualClock clock;
      auto [rtx, rrx] = PacketQueue::create(kForwardedLaneCapacity);
      auto [ftx, frx] = tcp_flow_channel();
      {
        TcpConnectionTable table(std::move(rtx), std::move(ftx), 1420, clock);
        const TcpKey key{kApp, 40000, kRemote, 80};
        co_await table.on_segment(kApp, kRemote, from_app(5000, kTcpSyn));
        const SynAck syn_ack = co_await next(rrx);
        auto flow = frx.try_receive();
        EXPECT_TRUE(flow.ok());
        if (!flow.ok()) co_return;
        ChannelStream stream = std::move(flow->stream);
        co_await table.on_segment(kApp, kRemote, from_app(5001, kTcpAck, syn_ack.seq + 1));
        const Bytes data(3000, 0x42);
        co_await asio::async_write(stream, asio::buffer(data), asio::use_awaitable);
        for (int i = 0; i < 3; ++i) EXPECT_EQ((co_await next(rrx)).flags & kTcpRst, 0);
        const auto counters = table.counters();
        EXPECT_EQ(counters->tasks.load(), 1);
        if (received) {
          co_await table.on_segment(kApp, kRemote, from_app(5001, kTcpRst | kTcpAck, syn_ack.seq + 1));
          EXPECT_FALSE(table.contains(key)) << "the entry outlives the reset";
          Bytes b(4);
          auto [ec, n] = co_await stream.async_read_some(asio::buffer(b), as_tuple(asio::use_awaitable));
          EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
        } else {
          stream.reset_flag()->store(true);
          stream.close();
          EXPECT_EQ((co_await next(rrx)).flags, kTcpRst | kTcpAck);
        }
        // The clock moves on well past any retransmission timeout.
        std::function<bool()> ended = [&] { return counters->tasks.load() == 0; };
        for (int i = 0; i < 20 && !ended(); ++i) {
          (void)co_await velt::testing::yield_until(ended, std::chrono::milliseconds(200));
          clock.advance(1s);
        }
        EXPECT_EQ(counters->tasks.load(), 0) << "the task outlives the reset";
        table.on_tick();
        EXPECT_FALSE(table.contains(key)) << "the entry outlives its task";
        EXPECT_EQ(table.size(), 0u);
        EXPECT_TRUE(queued_flags(rrx).empty()) << "something was sent after the reset";
        EXPECT_EQ(counters->retransmissions.load(), 0u);
      }
      for (;;) {
        auto [ec, pkt] = co_await rrx.async_receive(as_tuple(asio::use_awaitable));
        if (ec || !pkt) break;
      }
    }));
  }
}

// With a worker set, each connection (its task and its stream) lives on the
// next worker in turn rather than where the table runs, so that many
// connections do not share one thread; each still answers its SYN.
TEST(TcpConnectionTable, ConnectionsLiveOnTheWorkersInTurn) {
  base::WorkerThreads workers(2);
  std::thread runner([&workers] { workers.run(); });
  std::vector<const asio::execution_context*> homes;
  // The table runs on a worker, as the adapter's does: the set is found
  // through the executor it runs on.
  auto on_a_worker = [&homes]() -> asio::awaitable<void> {
    base::ManualClock clock;
    auto [rtx, rrx] = PacketQueue::create(kForwardedLaneCapacity);
    auto [ftx, frx] = tcp_flow_channel();
    {
      TcpConnectionTable table(std::move(rtx), std::move(ftx), 1420, clock);
      for (const std::uint16_t port : {40000, 40001, 40002}) {
        co_await table.on_segment(kApp, kRemote, from_app(5000, kTcpSyn, 0, port));
        EXPECT_EQ((co_await next(rrx)).flags, kTcpSyn | kTcpAck) << port;
        auto flow = frx.try_receive();
        EXPECT_TRUE(flow.ok()) << port;
        if (flow.ok()) homes.push_back(&asio::query(flow->stream.get_executor(), asio::execution::context));
      }
    }
    for (;;) {
      auto [ec, pkt] = co_await rrx.async_receive(as_tuple(asio::use_awaitable));
      if (ec || !pkt) break;
    }
  };
  EXPECT_TRUE(velt::testing::run_async_test(2, 20s, [&]() -> asio::awaitable<void> {
    co_await asio::co_spawn(workers.executor(0), on_a_worker(), asio::use_awaitable);
  }));
  const asio::execution_context* first = &workers.main_context();
  const asio::execution_context* second = &asio::query(workers.executor(1), asio::execution::context);
  ASSERT_EQ(homes.size(), 3u);
  for (const auto* home : homes) EXPECT_TRUE(home == first || home == second) << "not on a worker";
  EXPECT_NE(homes[0], homes[1]) << "two connections in a row share a worker";
  EXPECT_EQ(homes[0], homes[2]) << "the turn does not come round again";
  workers.stop();
  runner.join();
}

// With several lanes the connections take them in turn, and each
// keeps its own: a repeated SYN is answered on the queue of its connection.
TEST(TcpConnectionTable, ConnectionsTakeTheLanesInTurnAndKeepTheirOwn) {
  EXPECT_TRUE(velt::testing::run_async_test(1, 20s, []() -> asio::awaitable<void> {
    base::ManualClock clock;
    auto [atx, arx] = PacketQueue::create(kForwardedLaneCapacity);
    auto [btx, brx] = PacketQueue::create(kForwardedLaneCapacity);
    auto [ftx, frx] = tcp_flow_channel();
    std::vector<PacketSender> queues{std::move(atx), std::move(btx)};
    TcpConnectionTable table(std::move(queues), std::move(ftx), 1420, clock);
    for (const std::uint16_t port : {40000, 40001, 40002}) {
      co_await table.on_segment(kApp, kRemote, from_app(5000, kTcpSyn, 0, port));
      EXPECT_TRUE(frx.try_receive().ok()) << port;
    }
    co_await table.on_segment(kApp, kRemote, from_app(5000, kTcpSyn, 0, 40001));
    // The SYN|ACKs, each awaited on the queue it must come on (one on the
    // other queue leaves this wait to the test's time limit).
    const auto next_port = [](PacketReceiver& queue) -> asio::awaitable<std::uint16_t> {
      auto [ec, p] = co_await queue.async_receive(as_tuple(asio::use_awaitable));
      if (ec || !p) throw std::runtime_error("lane ended");
      co_return static_cast<std::uint16_t>(p->bytes()[22] << 8 | p->bytes()[23]);
    };
    std::vector<std::uint16_t> on_a;
    std::vector<std::uint16_t> on_b;
    for (int i = 0; i < 2; ++i) on_a.push_back(co_await next_port(arx));
    for (int i = 0; i < 2; ++i) on_b.push_back(co_await next_port(brx));
    EXPECT_EQ(on_a, (std::vector<std::uint16_t>{40000, 40002}));
    EXPECT_EQ(on_b, (std::vector<std::uint16_t>{40001, 40001}));
    EXPECT_EQ(arx.len() + brx.len(), 0u);
  }));
}

// A SYN to `remote`:`port` from the application's port `app_port`.
Bytes syn_to(std::uint32_t remote, std::uint16_t app_port, std::uint32_t seq = 5000) {
  const Bytes packet = build_tcp_segment(kApp, app_port, remote, 80, seq, 0, kTcpSyn, 0xFFFF, {}, 1460, std::nullopt);
  return Bytes(packet.begin() + 20, packet.end());
}

// A SYN is answered only while a slot is free among the connections waiting
// for their way out, in all and for its destination. One left unanswered
// changes nothing (no flow, no entry: the application sends it again); once
// the flow engine gives a slot back (the stream is open, or the flow is
// gone), the SYN sent again is answered. A SYN repeated for a connection
// already open needs no slot.
TEST(TcpConnectionTable, SynsBeyondThePendingBoundWaitInTheApplication) {
  EXPECT_TRUE(velt::testing::run_async_test(2, 20s, []() -> asio::awaitable<void> {
    constexpr std::uint32_t kA = 0xC6336401, kB = 0xC6336402, kC = 0xC6336403;
    base::ManualClock clock;
    auto [rtx, rrx] = PacketQueue::create(kForwardedLaneCapacity);
    auto [ftx, frx] = tcp_flow_channel();
    std::vector<std::uint16_t> answered;  // the application ports of the SYN|ACKs
    {
      TcpConnectionTable table(std::move(rtx), std::move(ftx), 1420, clock, {},
                               PendingFlowLimits{.total = 3, .per_destination = 2});
      const auto& pending = table.pending();
      const auto counters = table.counters();
      std::vector<TunTcpFlow> flows;
      // Sends a SYN; returns whether it opened a connection (its flow is
      // kept in `flows`).
      auto syn = [&](std::uint32_t remote, std::uint16_t port) -> asio::awaitable<bool> {
        co_await table.on_segment(kApp, remote, syn_to(remote, port));
        auto flow = frx.try_receive();
        const bool opened = flow.ok();
        EXPECT_EQ(table.contains(TcpKey{kApp, port, remote, 80}), opened) << port;
        if (opened) flows.push_back(std::move(*flow));
        co_return opened;
      };
      struct Step {
        std::uint32_t remote;
        std::uint16_t port;
        bool opens;
        std::size_t pending_after;
      };
      const std::vector<Step> filling = {
          {kA, 40000, true, 1}, {kA, 40001, true, 2},
          {kA, 40002, false, 2},  // the destination's share is taken
          {kB, 40003, true, 3},
          {kC, 40004, false, 3},  // every slot is taken
      };
      for (const auto& step : filling) {
        EXPECT_EQ(co_await syn(step.remote, step.port), step.opens) << step.port;
        EXPECT_EQ(pending.pending(), step.pending_after) << step.port;
      }
      EXPECT_EQ(pending.pending_to(kA), 2u);
      EXPECT_EQ(counters->syns_unanswered.load(), 2u);

      // The SYN of an open connection, sent again: answered by it.
      co_await table.on_segment(kApp, kA, syn_to(kA, 40001));
      EXPECT_FALSE(frx.try_receive().ok()) << "a second flow for one connection";
      EXPECT_EQ(counters->syns_unanswered.load(), 2u);

      // The first flow's stream is open: its slot goes back, the flow stays.
      flows[0].pending.release();
      flows[0].pending.release();  // once only
      EXPECT_EQ(pending.pending(), 2u);
      EXPECT_TRUE(co_await syn(kA, 40002)) << "the SYN sent again after a slot came back";
      EXPECT_FALSE(co_await syn(kC, 40004)) << "every slot is taken again";
      // A flow that ends before its stream is open gives its slot back too.
      flows.erase(flows.begin() + 2);  // the flow to B
      EXPECT_EQ(pending.pending(), 2u);
      EXPECT_EQ(pending.pending_to(kB), 0u);
      EXPECT_TRUE(co_await syn(kC, 40004));
      EXPECT_EQ(pending.pending(), 3u);
      EXPECT_EQ(counters->syns_unanswered.load(), 3u);
      EXPECT_EQ(table.size(), 5u);
    }
    // The connection tasks end with the table: one SYN|ACK per connection
    // and one for the repeated SYN came before.
    for (;;) {
      auto [ec, pkt] = co_await rrx.async_receive(as_tuple(asio::use_awaitable));
      if (ec || !pkt) break;
      const Bytes b(pkt->bytes().begin(), pkt->bytes().end());
      const auto h = parse_tcp_header(std::span<const std::uint8_t>(b).subspan(20));
      if (h && h->flags == (kTcpSyn | kTcpAck)) answered.push_back(h->destination_port);
    }
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<std::uint16_t>{40000, 40001, 40001, 40002, 40003, 40004}));
  }));
}

}  // namespace
}  // namespace velt::tun
