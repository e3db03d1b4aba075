// The endpoint driven through its channels with crafted segments and a
// manual clock: every packet it builds is read back from its lane.

#include "velt/tun/tcp_endpoint.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "tcp_conn_fixture.hpp"
#include "velt/base/buffer_home.hpp"
#include "velt/base/clock.hpp"
#include "velt/tun/tcp_segment.hpp"
#include "velt_testing.hpp"

namespace velt::tun {
namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using Bytes = std::vector<std::uint8_t>;
using testing::Conn;
using testing::kIsn;
using testing::kAppIsn;
using testing::Out;
using testing::pattern;
using testing::read_n;
using testing::run;

TEST(TcpEndpoint, SynAckCarriesMssAndWindowScale) {
  struct Case {
    std::uint8_t ws;
    Bytes options;
  };
  const Case cases[] = {{7, {2, 4, 0x05, 0x64, 3, 3, 7, 1}}, {0, {2, 4, 0x05, 0x64}}, {8, {2, 4, 0x05, 0x64, 3, 3, 8, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.ws));
    EXPECT_TRUE(run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Conn conn(ex, 1380, c.ws);
      Out o = co_await conn.next();
      EXPECT_EQ(o.flags, kTcpSyn | kTcpAck);
      EXPECT_EQ(o.seq, kIsn);
      EXPECT_EQ(o.ack, kAppIsn + 1);
      EXPECT_EQ(o.window, 0xFFFF);
      EXPECT_EQ(o.options, c.options);
      co_await conn.close_and_wait();
    }));
  }
}

TEST(TcpEndpoint, DataOnTheCompletingAckIsNeitherDeliveredNorAcknowledged) {
  EXPECT_TRUE(run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Conn conn(ex, 1380, 0);
    co_await conn.next();
    conn.send(conn.app_seq, kIsn + 1, kTcpAck, pattern(100, 1));
    co_await conn.expect_quiet();
    // The application sends it again: now it is delivered and acknowledged.
    conn.send(conn.app_seq, kIsn + 1, kTcpAck | kTcpPsh, pattern(100, 1));
    Out ack = co_await conn.next();
    EXPECT_EQ(ack.ack, conn.app_seq + 100);
    EXPECT_EQ(ack.seq, kIsn + 1);
    EXPECT_EQ(co_await read_n(conn.stream, 100), pattern(100, 1));
    co_await conn.close_and_wait();
  }));
}

TEST(TcpEndpoint, NoCompletingAckWithinTheLimitEndsTheTask) {
  EXPECT_TRUE(run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Conn conn(ex, 1380, 0);
    co_await conn.next();
    // The limit counts from the moment the task waits for the ACK.
    std::function<bool()> waiting = [&] { return conn.clock.pending_alarms() > 0; };
    EXPECT_TRUE(co_await velt::testing::yield_until(waiting));
    conn.clock.advance(10s);
    std::function<bool()> ended = [&] { return conn.task_ended(); };
    EXPECT_TRUE(co_await velt::testing::yield_until(ended));
    co_await conn.close_and_wait();
    // The flow sees end of stream, and its writes fail.
    Bytes b(10);
    auto [rec, rn] = co_await conn.stream.async_read_some(asio::buffer(b), as_tuple(asio::use_awaitable));
    EXPECT_EQ(rec, asio::error::eof);
    auto [wec, wn] = co_await conn.stream.async_write_some(asio::buffer(b), as_tuple(asio::use_awaitable));
    EXPECT_EQ(wec, asio::error::broken_pipe);
  }));
}

struct ReceiveCase {
  const char* name;
  std::int32_t offset;     // segment seq relative to rcv_nxt
  std::size_t length;
  std::size_t delivered;   // bytes the flow gets (the segment's tail)
};

TEST(TcpEndpoint, GapsAndOverlaps) {
  const ReceiveCase cases[] = {
      {"in order", 0, 30, 30},
      {"gap", 1000, 30, 0},
      {"overlap delivers the new tail", -10, 30, 20},
      {"entirely old", -30, 30, 0},
      {"old up to rcv_nxt", -30, 20, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Conn conn(ex, 1380, 0);
      co_await conn.establish();
      // 40 bytes first, so that old data exists.
      const Bytes first = pattern(40, 9);
      conn.send(conn.app_seq, kIsn + 1, kTcpAck, first);
      EXPECT_EQ((co_await conn.next()).ack, conn.app_seq + 40);
      conn.app_seq += 40;
      EXPECT_EQ(co_await read_n(conn.stream, 40), first);

      Bytes seg = pattern(c.length, 3);
      if (c.offset < 0) {
        // Old bytes repeat what was sent before.
        const std::size_t back = static_cast<std::size_t>(-c.offset);
        for (std::size_t i = 0; i < std::min(back, c.length); ++i) seg[i] = first[40 - back + i];
      }
      conn.send(conn.app_seq + static_cast<std::uint32_t>(c.offset), kIsn + 1, kTcpAck, seg);
      Out ack = co_await conn.next();
      EXPECT_EQ(ack.flags, kTcpAck);
      EXPECT_EQ(ack.ack, conn.app_seq + c.delivered);
      if (c.delivered > 0) {
        EXPECT_EQ(co_await read_n(conn.stream, c.delivered), Bytes(seg.end() - static_cast<std::ptrdiff_t>(c.delivered), seg.end()));
      }
      conn.app_seq += static_cast<std::uint32_t>(c.delivered);
      co_await conn.expect_quiet();
      EXPECT_EQ(conn.stream.get_executor(), ex);
      co_await conn.close_and_wait();
    }));
  }
}

// A pure ACK that answers a segment: our next sequence number, `ack`, the
// window as it stands.
void expect_answer(const Out& answer, std::uint32_t ack, std::uint16_t window) {
  EXPECT_EQ(answer.flags, kTcpAck);
  EXPECT_EQ(answer.seq, kIsn + 1);
  EXPECT_EQ(answer.ack, ack) << "an answer, not the marker's ACK";
  EXPECT_EQ(answer.window, window);
  EXPECT_TRUE(answer.payload.empty());
}

// Which segments are answered with an ACK of their own: every one that is
// not acceptable (wholly before rcv_nxt, or beginning beyond the right edge
// of the window offered), unless it carries RST, which is dropped without
// ending the connection; a zero-length segment at the edge of a closed
// window too. Linux probes a closed window with a zero-length segment one
// below it: an unanswered probe leaves the application waiting for a lost
// window update for good. An acceptable pure ACK gets no answer. An
// in-order byte sent after each segment marks where its answer would be.
TEST(TcpEndpoint, UnacceptableSegmentsAreAnsweredWithAnAck) {
  constexpr std::int64_t kEdge = 0xFFFF;  // the window offered: the field, unscaled
  struct Case {
    const char* name;
    std::int64_t offset;  // seq relative to rcv_nxt
    std::size_t length;
    std::uint8_t flags;
    bool closed;     // the flow's channel is full: the window offered is 0
    bool answered;
  };
  const Case cases[] = {
      {"zero-window probe: zero length one below the window", -1, 0, kTcpAck, false, true},
      {"the same probe while the window is closed", -1, 0, kTcpAck, true, true},
      {"zero length at the edge of a closed window", 0, 0, kTcpAck, true, true},
      {"zero length far below the window", -100000, 0, kTcpAck, false, true},
      {"zero length beyond the right edge", kEdge + 1, 0, kTcpAck, false, true},
      {"zero length 20,000,000 beyond", 20000000, 0, kTcpAck, false, true},
      {"data wholly old", -40, 40, kTcpAck, false, true},
      {"data beyond the right edge", kEdge + 1, 10, kTcpAck, false, true},
      {"old data without ACK", -10, 10, 0, false, true},
      {"RST below the window", -1, 0, kTcpRst | kTcpAck, false, false},
      {"RST beyond the window", kEdge + 1000, 0, kTcpRst, false, false},
      {"pure ACK at rcv_nxt", 0, 0, kTcpAck, false, false},
      {"pure ACK beyond a lost segment", 1000, 0, kTcpAck, false, false},
      {"pure ACK at the right edge", kEdge, 0, kTcpAck, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      // A flow channel of 1000 bytes when the window is to close: the 1000
      // bytes below fill it.
      Conn conn(ex, 1000, 0, c.closed ? 1000 : kChunkChannelLimit);
      co_await conn.establish();
      const Bytes first = pattern(c.closed ? 1000 : 40, 9);
      conn.send(conn.app_seq, kIsn + 1, kTcpAck, first);
      Out ack = co_await conn.next();
      EXPECT_EQ(ack.ack, conn.app_seq + first.size());
      EXPECT_EQ(ack.window, c.closed ? 0 : 0xFFFF);
      conn.app_seq += static_cast<std::uint32_t>(first.size());
      if (!c.closed) {
        EXPECT_EQ(co_await read_n(conn.stream, first.size()), first);
      }

      conn.send(conn.app_seq + static_cast<std::uint32_t>(c.offset), kIsn + 1, c.flags, pattern(c.length, 4));
      if (c.closed) {
        // The answer first (the window still closed), then the window
        // update once the flow reads; every row here is answered.
        std::optional<Out> answer = co_await conn.next_within();
        EXPECT_TRUE(answer.has_value()) << "no answer";
        if (answer) expect_answer(*answer, conn.app_seq, 0);
        EXPECT_EQ(co_await read_n(conn.stream, first.size()), first);
        Out update = co_await conn.next();
        EXPECT_EQ(update.ack, conn.app_seq);
        EXPECT_GT(update.window, 0);
      }
      // The marker, in order.
      const Bytes marker_byte(1, 7);
      conn.send(conn.app_seq, kIsn + 1, kTcpAck, marker_byte);
      if (c.answered && !c.closed) {
        Out answer = co_await conn.next();
        expect_answer(answer, conn.app_seq, 0xFFFF);
      }
      Out marker = co_await conn.next();
      EXPECT_EQ(marker.ack, conn.app_seq + 1) << "the marker's ACK";
      conn.app_seq += 1;
      EXPECT_EQ(co_await read_n(conn.stream, 1), marker_byte);
      co_await conn.expect_quiet();
      co_await conn.close_and_wait();
    }));
  }
}

// Segments beyond one gap get three duplicate ACKs, no more; once the gap
// is filled the count starts again for the next gap.
TEST(TcpEndpoint, SegmentsBeyondAGapGetAtMostThreeDuplicateAcks) {
  EXPECT_TRUE(run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Conn conn(ex, 1000, 0);
    co_await conn.establish();
    for (int round = 0; round < 2; ++round) {
      const auto salt = static_cast<std::uint8_t>(round * 16);
      for (std::uint32_t i = 1; i <= 8; ++i) {
        conn.send(conn.app_seq + 100 * i, kIsn + 1, kTcpAck, pattern(100, static_cast<std::uint8_t>(salt + i)));
      }
      for (int i = 0; i < 3; ++i) {
        Out dup = co_await conn.next();
        EXPECT_EQ(dup.flags, kTcpAck) << "round " << round;
        EXPECT_EQ(dup.ack, conn.app_seq) << "round " << round;
      }
      co_await conn.expect_quiet();
      // The missing segment: it and the eight held after it are delivered
      // in order and acknowledged at once.
      conn.send(conn.app_seq, kIsn + 1, kTcpAck, pattern(100, salt));
      Out ack = co_await conn.next();
      EXPECT_EQ(ack.ack, conn.app_seq + 900) << "round " << round;
      for (std::uint32_t i = 0; i <= 8; ++i) {
        EXPECT_EQ(co_await read_n(conn.stream, 100), pattern(100, static_cast<std::uint8_t>(salt + i)))
            << "round " << round << " segment " << i;
      }
      conn.app_seq += 900;
      co_await conn.expect_quiet();
    }
    co_await conn.close_and_wait();
  }));
}

// The hold: segments beyond a gap are kept and handed over in order once
// the gap is filled, with one cumulative ACK. Offsets and ACKs count from
// the first byte after the handshake; every segment carries the bytes of
// one fixed stream at its offset.
struct HoldStep {
  std::uint32_t offset;
  std::uint32_t length;
  bool fin;
  std::size_t read_first;            // bytes the flow reads before the segment is sent
  std::vector<std::uint32_t> acks;  // the ACKs it gets
};

struct HoldCase {
  const char* name;
  std::vector<HoldStep> steps;
  std::size_t delivered;  // bytes the flow gets in all
  bool eof;               // and then end of stream
  std::size_t limit = kChunkChannelLimit;
};

TEST(TcpEndpoint, HoldDeliversSegmentsBeyondAGapOnceItFills) {
  const HoldCase cases[] = {
      {"filled gap releases the held segments", {{100, 100, false, 0, {0}}, {200, 100, false, 0, {0}}, {0, 100, false, 0, {300}}}, 300, false},
      {"held segments arriving out of order", {{200, 100, false, 0, {0}}, {100, 100, false, 0, {0}}, {0, 100, false, 0, {300}}}, 300, false},
      {"overlap extends held data", {{100, 100, false, 0, {0}}, {150, 100, false, 0, {0}}, {0, 100, false, 0, {250}}}, 250, false},
      {"overlap spans two held runs",
       {{100, 50, false, 0, {0}}, {200, 50, false, 0, {0}}, {120, 160, false, 0, {0}}, {0, 100, false, 0, {280}}}, 280, false},
      {"held data arriving again", {{100, 100, false, 0, {0}}, {100, 100, false, 0, {0}}, {0, 100, false, 0, {200}}}, 200, false},
      {"retransmission covers part of the held data", {{100, 100, false, 0, {0}}, {0, 150, false, 0, {200}}}, 200, false},
      {"retransmission covers all held data", {{100, 100, false, 0, {0}}, {0, 250, false, 0, {250}}}, 250, false},
      {"a second gap stays until it fills",
       {{100, 100, false, 0, {0}}, {300, 100, false, 0, {0}}, {0, 100, false, 0, {200}}, {200, 100, false, 0, {400}}}, 400, false},
      {"FIN with data beyond a gap", {{100, 100, true, 0, {0}}, {0, 100, false, 0, {201}}}, 200, true},
      {"FIN alone beyond a gap", {{100, 100, false, 0, {0}}, {200, 0, true, 0, {0}}, {0, 100, false, 0, {201}}}, 200, true},
      {"beyond the window is not held", {{0x10000, 100, false, 0, {0}}, {0, 100, false, 0, {100}}}, 100, false},
      // The hold counts against the flow's channel: with 2000 held of a
      // 2500-byte channel the third segment does not fit; once in order, the
      // held run the channel has no room for yet waits in the hold. The
      // ACK of 2000 offered 500: the flow's read opens the window again
      // with an ACK of its own before the next segment's.
      {"hold within what the channel has left",
       {{1000, 1000, false, 0, {0}}, {2000, 1000, false, 0, {0}}, {3000, 1000, false, 0, {0}}, {0, 1000, false, 0, {2000}},
        {2000, 1000, false, 2000, {2000, 3000}}},
       3000, false, 2500},
  };
  const Bytes stream = pattern(0x10100, 17);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Conn conn(ex, 1000, 0, c.limit);
      co_await conn.establish();
      const std::uint32_t base = conn.app_seq;
      std::size_t read = 0;
      std::uint32_t acked = 0;
      for (const auto& step : c.steps) {
        if (step.read_first > 0) {
          EXPECT_EQ(co_await read_n(conn.stream, step.read_first),
                    Bytes(stream.begin() + static_cast<std::ptrdiff_t>(read),
                          stream.begin() + static_cast<std::ptrdiff_t>(read + step.read_first)));
          read += step.read_first;
        }
        const auto from = stream.begin() + step.offset;
        conn.send(base + step.offset, kIsn + 1, static_cast<std::uint8_t>(kTcpAck | (step.fin ? kTcpFin : 0)),
                  Bytes(from, from + step.length));
        for (std::uint32_t want : step.acks) {
          Out o = co_await conn.next();
          EXPECT_EQ(o.flags, kTcpAck) << "segment at " << step.offset;
          EXPECT_EQ(o.ack - base, want) << "segment at " << step.offset;
          acked = want;
        }
      }
      conn.app_seq = base + acked;
      co_await conn.expect_quiet();
      EXPECT_EQ(co_await read_n(conn.stream, c.delivered - read),
                Bytes(stream.begin() + static_cast<std::ptrdiff_t>(read),
                      stream.begin() + static_cast<std::ptrdiff_t>(c.delivered)));
      if (c.eof) {
        Bytes b(4);
        auto [ec, n] = co_await conn.stream.async_read_some(asio::buffer(b), as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, asio::error::eof);
      }
      co_await conn.close_and_wait();
    }));
  }
}

// The hold keeps kMaxHeldSegments runs; a segment beyond that is dropped,
// however close to the gap, and the application sends it again.
TEST(TcpEndpoint, FullHoldDropsTheNewestSegment) {
  EXPECT_TRUE(run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Conn conn(ex, 1000, 0);
    co_await conn.establish();
    const std::uint32_t base = conn.app_seq;
    const std::uint32_t runs = static_cast<std::uint32_t>(kMaxHeldSegments);
    const Bytes stream = pattern(2 * runs + 4, 23);
    // One-byte segments with a byte missing before each: each is a run.
    for (std::uint32_t i = 1; i <= runs + 1; ++i) conn.send(base + 2 * i, kIsn + 1, kTcpAck, Bytes{stream[2 * i]});
    for (int i = 0; i < 3; ++i) EXPECT_EQ((co_await conn.next()).ack, base);
    co_await conn.expect_quiet();
    EXPECT_EQ(conn.counters->out_of_order_held.load(), runs);
    EXPECT_EQ(conn.counters->out_of_order_dropped.load(), 1u);
    // Everything up to the dropped byte arrives: the held bytes after it
    // are acknowledged with it, the dropped one is not.
    const std::uint32_t upto = 2 * (runs + 1);
    conn.send(base, kIsn + 1, kTcpAck, Bytes(stream.begin(), stream.begin() + upto));
    EXPECT_EQ((co_await conn.next()).ack, base + upto);
    EXPECT_EQ(co_await read_n(conn.stream, upto), Bytes(stream.begin(), stream.begin() + upto));
    conn.app_seq = base + upto;
    co_await conn.expect_quiet();
    co_await conn.close_and_wait();
  }));
}

// The application's SYN sent again gets the very same SYN|ACK (one ISN for
// both ends); after the handshake such a late copy is ignored.
TEST(TcpEndpoint, RepeatedSynGetsTheSameSynAck) {
  EXPECT_TRUE(run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Conn conn(ex, 1380, 7);
    Out first = co_await conn.next();
    for (int i = 0; i < 2; ++i) {
      conn.send(kAppIsn, 0, kTcpSyn);
      Out again = co_await conn.next();
      EXPECT_EQ(again.flags, kTcpSyn | kTcpAck);
      EXPECT_EQ(again.seq, kIsn);
      EXPECT_EQ(again.ack, kAppIsn + 1);
      EXPECT_EQ(again.options, first.options);
    }
    // A SYN with another sequence number is not this connection's: no answer.
    conn.send(kAppIsn + 77, 0, kTcpSyn);
    conn.send(conn.app_seq, kIsn + 1, kTcpAck);
    co_await conn.expect_quiet();
    conn.send(kAppIsn, 0, kTcpSyn);
    co_await conn.expect_quiet();
    co_await conn.close_and_wait();
  }));
}

TEST(TcpEndpoint, SegmentationPutsPshOnTheLastSegmentOnly) {
  struct Case {
    std::uint16_t mss;
    std::size_t bytes;
    std::size_t segments;
  };
  const Case cases[] = {{1460, 100000, 69}, {1380, 1380, 1}, {1380, 1381, 2}, {536, 10, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_TRUE(run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Conn conn(ex, c.mss, 8);
      co_await conn.establish();
      co_await conn.offer_window(0xFFFF);  // 16 MiB: nothing waits
      const Bytes data = pattern(c.bytes, 1);
      // One write is one chunk.
      EXPECT_EQ(co_await conn.stream.async_write_some(asio::buffer(data), asio::use_awaitable), c.bytes);
      Bytes got;
      std::uint32_t seq = kIsn + 1;
      for (std::size_t i = 0; i < c.segments; ++i) {
        Out o = co_await conn.next();
        EXPECT_EQ(o.seq, seq);
        EXPECT_LE(o.payload.size(), c.mss);
        EXPECT_EQ(o.flags, i + 1 == c.segments ? (kTcpAck | kTcpPsh) : kTcpAck) << i;
        seq += static_cast<std::uint32_t>(o.payload.size());
        got.insert(got.end(), o.payload.begin(), o.payload.end());
      }
      EXPECT_EQ(got, data);
      co_await conn.expect_quiet();
      co_await conn.close_and_wait();
    }));
  }
}

// Chunks queued together go in whole segments: a chunk's tail shorter
// than a segment is sent with the start of the next, and PSH marks only the
// segment that empties what the flow has written.
TEST(TcpEndpoint, QueuedChunksGoInWholeSegments) {
  struct Case {
    std::vector<std::size_t> chunks;    // written one after the other, before the endpoint runs
    std::vector<std::size_t> segments;  // the payload sizes it sends
  };
  const Case cases[] = {{{1500, 1500}, {1000, 1000, 1000}},
                        {{1500, 300}, {1000, 800}},
                        {{100, 100, 100}, {300}},
                        {{1000, 2500}, {1000, 1000, 1000, 500}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks.size());
    EXPECT_TRUE(run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Conn conn(ex, 1000, 8);
      co_await conn.establish();
      // A closed window while the flow writes: every chunk is queued when
      // the window opens.
      co_await conn.offer_window(0);
      Bytes data;
      for (std::size_t i = 0; i < c.chunks.size(); ++i) {
        const Bytes chunk = pattern(c.chunks[i], static_cast<std::uint8_t>(i + 1));
        EXPECT_EQ(co_await conn.stream.async_write_some(asio::buffer(chunk), asio::use_awaitable), chunk.size());
        data.insert(data.end(), chunk.begin(), chunk.end());
      }
      conn.send(conn.app_seq, kIsn + 1, kTcpAck, {}, 0xFFFF);
      const auto got = co_await conn.take(c.segments.size());
      Bytes joined;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].payload.size(), c.segments[i]) << i;
        EXPECT_EQ(got[i].flags, i + 1 == got.size() ? (kTcpAck | kTcpPsh) : kTcpAck) << i;
        joined.insert(joined.end(), got[i].payload.begin(), got[i].payload.end());
      }
      EXPECT_EQ(joined, data);
      co_await conn.close_and_wait();
    }));
  }
}

// The flow's reset: RST|ACK with window 0 and no FIN; then nothing more,
// not a retransmission of the unacknowledged data, and the task ends by
// itself after the linger (its segment channel still open).
TEST(TcpEndpoint, ResetFlagSendsRstAndThenNothing) {
  EXPECT_TRUE(run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Conn conn(ex, 1000, 0);
    co_await conn.establish();
    const Bytes data = pattern(3000, 2);
    co_await asio::async_write(conn.stream, asio::buffer(data), asio::use_awaitable);
    for (int i = 0; i < 3; ++i) co_await conn.next();
    conn.stream.reset_flag()->store(true);
    conn.stream.close();
    Out o = co_await conn.next();
    EXPECT_EQ(o.flags, kTcpRst | kTcpAck);
    EXPECT_EQ(o.window, 0);
    EXPECT_EQ(o.seq, kIsn + 1 + 3000);
    EXPECT_EQ(o.ack, conn.app_seq);
    EXPECT_TRUE(co_await conn.ended_by_itself());
    EXPECT_TRUE((co_await conn.rest()).empty()) << "something was sent after the reset";
    EXPECT_EQ(conn.clock.pending_alarms(), 0u);
    EXPECT_EQ(conn.counters->retransmissions.load(), 0u);
  }));
}

TEST(TcpEndpoint, ApplicationFinEndsTheFlowsInputAndIsAcknowledged) {
  EXPECT_TRUE(run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Conn conn(ex, 1380, 0);
    co_await conn.establish();
    conn.send(conn.app_seq, kIsn + 1, kTcpAck | kTcpPsh | kTcpFin, pattern(7, 1));
    EXPECT_EQ((co_await conn.next()).ack, conn.app_seq + 7);
    EXPECT_EQ((co_await conn.next()).ack, conn.app_seq + 8);
    conn.app_seq += 8;
    EXPECT_EQ(co_await read_n(conn.stream, 7), pattern(7, 1));
    Bytes b(4);
    auto [ec, n] = co_await conn.stream.async_read_some(asio::buffer(b), as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);
    co_await conn.close_and_wait();
  }));
}

// After the application's FIN the endpoint still takes ACKs, so a response
// longer than the window arrives whole; the task ends once its own FIN is
// acknowledged.
TEST(TcpEndpoint, HalfClosedApplicationGetsTheWholeResponse) {
  EXPECT_TRUE(run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Conn conn(ex, 1000, 0);  // window 65535: the response needs many ACKs
    co_await conn.establish();
    conn.send(conn.app_seq, kIsn + 1, kTcpAck | kTcpFin, pattern(5, 0));
    co_await conn.next();
    co_await conn.next();
    conn.app_seq += 6;
    EXPECT_EQ(co_await read_n(conn.stream, 5), pattern(5, 0));
    const Bytes response = pattern(300000, 8);
    co_await asio::async_write(conn.stream, asio::buffer(response), asio::use_awaitable);
    conn.stream.shutdown_write();
    Bytes got;
    std::uint32_t next_seq = kIsn + 1;
    bool fin = false;
    for (int i = 0; i < 1000 && !fin; ++i) {
      Out o = co_await conn.next();
      if (o.seq == next_seq) {
        got.insert(got.end(), o.payload.begin(), o.payload.end());
        next_seq += static_cast<std::uint32_t>(o.payload.size());
        if (o.flags & kTcpFin) {
          fin = true;
          ++next_seq;
        }
      }
      conn.send(conn.app_seq, next_seq, kTcpAck);
    }
    EXPECT_TRUE(fin);
    EXPECT_EQ(got, response);
    // Both directions are done: after the linger the task lets go. (An
    // alarm may still be the tick of the receive that takes the last ACK,
    // so the clock moves on until the linger's own alarm has fired.)
    std::function<bool()> lingering = [&] { return conn.clock.pending_alarms() > 0; };
    std::function<bool()> ended = [&] { return conn.finished(); };
    bool let_go = false;
    for (int round = 0; round < 10 && !let_go; ++round) {
      EXPECT_TRUE(co_await velt::testing::yield_until(lingering));
      conn.clock.advance(200ms);
      let_go = co_await velt::testing::yield_until(ended, std::chrono::milliseconds(2000));
    }
    EXPECT_TRUE(let_go);
  }));
}

// The application's reset ends both directions: the flow's reads and writes
// fail with connection_reset (a relay then resets its other side instead of
// ending it in order), bytes not yet read are dropped, and the task lets go
// after the linger.
TEST(TcpEndpoint, ApplicationResetEndsBothDirectionsWithAResetError) {
  EXPECT_TRUE(run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Conn conn(ex, 1380, 0);
    co_await conn.establish();
    conn.send(conn.app_seq, kIsn + 1, kTcpAck, pattern(10, 1));
    EXPECT_EQ((co_await conn.next()).ack, conn.app_seq + 10);
    conn.app_seq += 10;
    conn.send(conn.app_seq, kIsn + 1, kTcpRst | kTcpAck);
    EXPECT_TRUE(co_await conn.ended_by_itself());
    Bytes b(4);
    auto [rec, rn] = co_await conn.stream.async_read_some(asio::buffer(b), as_tuple(asio::use_awaitable));
    EXPECT_EQ(rec, asio::error::connection_reset);
    auto [wec, wn] = co_await conn.stream.async_write_some(asio::buffer(b), as_tuple(asio::use_awaitable));
    EXPECT_EQ(wec, asio::error::connection_reset);
    EXPECT_EQ(conn.clock.pending_alarms(), 0u);
  }));
}

// A flow that does not read: beyond its channel's limit the application's
// bytes are not acknowledged (and not kept); once it reads, they are taken
// again.
TEST(TcpEndpoint, FlowThatDoesNotReadHoldsTheApplicationBack) {
  EXPECT_TRUE(run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Conn conn(ex, 1000, 0, 2500);
    co_await conn.establish();
    std::uint32_t acked = conn.app_seq;
    for (int i = 0; i < 4; ++i) {
      conn.send(conn.app_seq + static_cast<std::uint32_t>(i) * 1000, kIsn + 1, kTcpAck, pattern(1000, static_cast<std::uint8_t>(i)));
      Out o = co_await conn.next();
      acked = o.ack;
    }
    // Two chunks fit; the channel takes no chunk that would pass its limit.
    EXPECT_EQ(acked, conn.app_seq + 2000);
    // (the fourth lies beyond the gap the third left)
    EXPECT_EQ(conn.counters->payloads_held_back.load(), 1u);
    Bytes got = co_await read_n(conn.stream, 2000);
    Bytes want = pattern(1000, 0);
    Bytes second = pattern(1000, 1);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(got, want);
    // Read: the window opens again at once (the last ACK offered 500 of
    // 2500), and the application's retransmissions are taken.
    Out update = co_await conn.next();
    EXPECT_EQ(update.ack, conn.app_seq + 2000);
    EXPECT_EQ(update.window, 2500);
    conn.send(conn.app_seq + 2000, kIsn + 1, kTcpAck, pattern(1000, 2));
    EXPECT_EQ((co_await conn.next()).ack, conn.app_seq + 3000);
    EXPECT_EQ(co_await read_n(conn.stream, 1000), pattern(1000, 2));
    co_await conn.close_and_wait();
  }));
}

// The window we advertise is the room left in the flow's channel, in our
// scale: each byte taken in order takes one byte of room, so the right edge
// (ACK plus window) never moves back. Once a window below half the channel
// has gone out, the flow's reads open it again with one ACK as soon as half
// the channel is free, not before, and not when the window never was short.
TEST(TcpEndpoint, WindowIsTheRoomLeftInTheFlowsChannel) {
  for (const std::uint8_t ws : {std::uint8_t{0}, std::uint8_t{2}}) {
    SCOPED_TRACE(int(ws));
    EXPECT_TRUE(run([ws](asio::any_io_executor ex) -> asio::awaitable<void> {
      Conn conn(ex, 1000, ws, 4000);
      co_await conn.establish();
      const std::uint32_t start = conn.app_seq;
      std::uint64_t edge = 0;
      // The ACK `o`: acknowledges `offset` bytes and offers `room`.
      auto check = [&](const Out& o, std::uint32_t offset, std::size_t room) {
        EXPECT_EQ(o.flags, kTcpAck);
        EXPECT_EQ(o.ack, start + offset);
        EXPECT_EQ(o.window, room >> ws);
        conn.app_seq = o.ack;
        const std::uint64_t right = (o.ack - start) + (std::uint64_t{o.window} << ws);
        EXPECT_GE(right, edge) << "the right edge moved back";
        edge = std::max(edge, right);
      };
      for (std::uint32_t i = 0; i < 3; ++i) {
        conn.send(start + i * 1000, kIsn + 1, kTcpAck, pattern(1000, static_cast<std::uint8_t>(i)));
        check(co_await conn.next(), (i + 1) * 1000, 4000 - (i + 1) * 1000);
      }
      // 1000 of 4000 offered: short. A read that leaves less than half
      // free sends nothing; the one that frees half opens the window.
      EXPECT_EQ(co_await read_n(conn.stream, 500), pattern(500, 0));
      co_await conn.expect_quiet();
      EXPECT_EQ(conn.counters->window_updates.load(), 0u);
      const Bytes first = pattern(1000, 0);
      EXPECT_EQ(co_await read_n(conn.stream, 500), Bytes(first.begin() + 500, first.end()));
      check(co_await conn.next(), 3000, 2000);
      EXPECT_EQ(conn.counters->window_updates.load(), 1u);
      // Reads of a window that is not short send nothing.
      (void)co_await read_n(conn.stream, 2000);
      co_await conn.expect_quiet();
      conn.send(start + 3000, kIsn + 1, kTcpAck, pattern(1000, 3));
      check(co_await conn.next(), 4000, 3000);
      EXPECT_EQ(conn.counters->window_updates.load(), 1u);
      EXPECT_EQ(conn.counters->payloads_held_back.load(), 0u);
      co_await conn.close_and_wait();
    }));
  }
}

// The duplicate ACKs for segments beyond a gap carry the window of the ACK
// before them, even when the flow has read meanwhile: the application takes
// an ACK that changes the window for no duplicate. The ACK that fills the
// gap offers the room as it is then.
TEST(TcpEndpoint, DuplicateAcksRepeatTheWindow) {
  EXPECT_TRUE(run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Conn conn(ex, 1000, 0, 8000);
    co_await conn.establish();
    const std::uint32_t start = conn.app_seq;
    conn.send(start, kIsn + 1, kTcpAck, pattern(1000, 0));
    Out first = co_await conn.next();
    EXPECT_EQ(first.ack, start + 1000);
    EXPECT_EQ(first.window, 7000);
    EXPECT_EQ(co_await read_n(conn.stream, 1000), pattern(1000, 0));
    for (std::uint32_t i = 2; i <= 4; ++i) {
      conn.send(start + i * 1000, kIsn + 1, kTcpAck, pattern(1000, static_cast<std::uint8_t>(i)));
      Out dup = co_await conn.next();
      EXPECT_EQ(dup.ack, start + 1000) << i;
      EXPECT_EQ(dup.window, 7000) << i;
    }
    // The gap filled: everything held is delivered and the window is what
    // the channel has left.
    conn.send(start + 1000, kIsn + 1, kTcpAck, pattern(1000, 1));
    Out filled = co_await conn.next();
    EXPECT_EQ(filled.ack, start + 5000);
    EXPECT_EQ(filled.window, 4000);
    co_await conn.close_and_wait();
  }));
}

TEST(ChannelStream, WritesWaitWhileTheChannelIsFull) {
  EXPECT_TRUE(run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto parts = ChannelStreamParts::create(ex, 1000);
    const Bytes a = pattern(1000, 1);
    auto [ec1, n1] = co_await parts.stream.async_write_some(asio::buffer(a), as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec1);
    EXPECT_EQ(n1, 1000u);
    // Full: the next write waits until the endpoint takes a chunk.
    const Bytes b = pattern(10, 2);
    auto write = velt::testing::spawn(ex, [&]() -> asio::awaitable<std::size_t> {
      co_return co_await parts.stream.async_write_some(asio::buffer(b), asio::use_awaitable);
    }());
    co_await velt::testing::yield_now();
    EXPECT_FALSE(write.done());
    auto first = co_await parts.from_flow.async_take();
    EXPECT_EQ(*first, a);
    EXPECT_EQ(co_await write.join(), 10u);
    EXPECT_EQ(*(co_await parts.from_flow.async_take()), b);
    parts.stream.shutdown_write();
    EXPECT_FALSE(co_await parts.from_flow.async_take());
    auto [ec3, n3] = co_await parts.stream.async_write_some(asio::buffer(b), as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec3, asio::error::broken_pipe);
  }));
}

// Records the buffers given back to it.
class RecordingHome final : public base::BufferHome {
 public:
  void take_back(Bytes buffer) noexcept override {
    std::lock_guard lock(mu_);
    back_.push_back(std::move(buffer));
  }
  std::vector<Bytes> back() {
    std::lock_guard lock(mu_);
    return back_;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return back_.size();
  }

 private:
  std::mutex mu_;
  std::vector<Bytes> back_;
};

// One buffer of `buffer.size()` bytes lent with its first `len` bytes, or
// two (g++ 12 mishandles braced lists inside a coroutine, so no list).
base::LentBuffers lend(const std::shared_ptr<RecordingHome>& home, Bytes buffer, std::size_t len,
                       Bytes second = {}) {
  base::LentBuffers lent;
  lent.home = home;
  lent.pieces.push_back(base::OwnedBytes{std::move(buffer), len});
  if (!second.empty()) {
    const std::size_t n = second.size();
    lent.pieces.push_back(base::OwnedBytes{std::move(second), n});
  }
  return lent;
}

// A lent write queues the buffers themselves: the endpoint takes the very
// bytes it was lent, and each buffer goes home, at the size it was lent
// with, only once the last packet sharing it is gone.
TEST(ChannelStream, LentBuffersAreQueuedUncopiedAndGoHomeAfterTheirLastUse) {
  EXPECT_TRUE(run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto home = std::make_shared<RecordingHome>();
    auto parts = ChannelStreamParts::create(ex, 10000);
    Bytes first = pattern(1000, 1);
    Bytes second = pattern(500, 2);
    const std::uint8_t* first_at = first.data();
    const std::uint8_t* second_at = second.data();
    base::LentBuffers two = lend(home, std::move(first), 600, std::move(second));
    auto [ec, n] = co_await parts.stream.async_write_lent(std::move(two), as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 1100u);
    std::optional<ByteRun> a = co_await parts.from_flow.async_take();
    std::optional<ByteRun> b = co_await parts.from_flow.async_take();
    CO_ASSERT(a && b);
    EXPECT_EQ(a->data(), first_at);
    EXPECT_EQ(a->size(), 600u);
    const Bytes whole = pattern(1000, 1);
    EXPECT_EQ(*a, Bytes(whole.begin(), whole.begin() + 600));
    EXPECT_EQ(b->data(), second_at);
    EXPECT_EQ(*b, pattern(500, 2));
    // A segment built on the first chunk shares its buffer.
    TunPacket segment = TunPacket::build_with_tail([](std::vector<std::uint8_t>& h) { h.assign(40, 0); }, false,
                                                   a->owner(), a->bytes().subspan(100, 200));
    a.reset();
    EXPECT_EQ(home->count(), 0u) << "the segment still uses the buffer";
    b.reset();
    EXPECT_EQ(home->count(), 1u);
    segment = TunPacket();
    const std::vector<Bytes> back = home->back();
    CO_ASSERT(back.size() == 2u);
    EXPECT_EQ(back[0], pattern(500, 2));
    EXPECT_EQ(back[1], pattern(1000, 1)) << "whole, at the size it was lent with";
  }));
}

// A lent write waits while the channel holds its limit, as a copying write
// does; one that fails gives its buffers back at once.
TEST(ChannelStream, LentWritesWaitForRoomAndFailedOnesGiveTheirBuffersBack) {
  EXPECT_TRUE(run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto home = std::make_shared<RecordingHome>();
    auto parts = ChannelStreamParts::create(ex, 1000);
    base::LentBuffers full = lend(home, pattern(1000, 1), 1000);
    EXPECT_EQ(co_await parts.stream.async_write_lent(std::move(full)), 1000u);
    auto write = velt::testing::spawn(ex, [&]() -> asio::awaitable<std::size_t> {
      base::LentBuffers more = lend(home, pattern(10, 2), 10);
      co_return co_await parts.stream.async_write_lent(std::move(more));
    }());
    co_await velt::testing::yield_now();
    EXPECT_FALSE(write.done());
    EXPECT_EQ(*(co_await parts.from_flow.async_take()), pattern(1000, 1));
    EXPECT_EQ(co_await write.join(), 10u);
    EXPECT_EQ(*(co_await parts.from_flow.async_take()), pattern(10, 2));
    EXPECT_EQ(home->count(), 2u);
    parts.stream.shutdown_write();
    base::LentBuffers late = lend(home, pattern(20, 3), 20);
    auto [ec, n] = co_await parts.stream.async_write_lent(std::move(late), as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::broken_pipe);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(home->count(), 3u);
    // Without a home a lent buffer is simply freed.
    parts = ChannelStreamParts::create(ex, 1000);
    base::LentBuffers homeless;
    homeless.pieces.push_back(base::OwnedBytes{pattern(30, 4), 30});
    EXPECT_EQ(co_await parts.stream.async_write_lent(std::move(homeless)), 30u);
    EXPECT_EQ(*(co_await parts.from_flow.async_take()), pattern(30, 4));
  }));
}

// A wait for room on the channel towards the flow ends once the flow's
// reads have freed as much as it wants (not before), and with end of
// stream once the flow lets the channel go.
TEST(ChannelStream, RoomWaitsEndWithRoomOrWithTheChannel) {
  EXPECT_TRUE(run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto parts = ChannelStreamParts::create(ex, 1000);
    const Bytes bytes = pattern(1000, 1);
    EXPECT_EQ(parts.to_flow.try_push(ByteRun(bytes)), ChunkPush::Queued);
    EXPECT_EQ(parts.to_flow.window_room(), 0u);
    auto wait = velt::testing::spawn(ex, [&]() -> asio::awaitable<std::size_t> {
      co_return co_await parts.to_flow.async_wait_room(500, asio::use_awaitable);
    }());
    EXPECT_EQ(co_await read_n(parts.stream, 400), Bytes(bytes.begin(), bytes.begin() + 400));
    co_await velt::testing::yield_now();
    EXPECT_FALSE(wait.done());
    (void)co_await read_n(parts.stream, 100);
    EXPECT_EQ(co_await wait.join(), 500u);
    auto gone = velt::testing::spawn(ex, [&]() -> asio::awaitable<std::error_code> {
      auto [ec, n] = co_await parts.to_flow.async_wait_room(1000, as_tuple(asio::use_awaitable));
      (void)n;
      co_return ec;
    }());
    co_await velt::testing::yield_now();
    EXPECT_FALSE(gone.done());
    parts.stream.close();
    EXPECT_EQ(co_await gone.join(), asio::error::eof);
    // The reader gone: what arrives is taken and dropped, so the whole
    // channel is offered.
    EXPECT_EQ(parts.to_flow.window_room(), 1000u);
  }));
}

// Reads of queued bytes, writes below the limit and takes of queued chunks
// complete in place: a coroutine running them posts no handler (counted as
// the handlers a fresh single-threaded context runs, next to a coroutine
// that does nothing).
TEST(ChannelStream, ReadyOperationsPostNothing) {
  auto handlers_run = [](const std::function<asio::awaitable<void>(asio::any_io_executor)>& body) {
    asio::io_context io;
    bool finished = false;
    asio::co_spawn(io, body(io.get_executor()), [&finished](std::exception_ptr e) { finished = !e; });
    base::detail::ready_run = 0;  // a fresh run of in-place completions on this thread
    const std::size_t n = io.run();
    EXPECT_TRUE(finished);
    return n;
  };
  const std::size_t bare = handlers_run([](asio::any_io_executor) -> asio::awaitable<void> { co_return; });
  const std::size_t ready = handlers_run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto parts = ChannelStreamParts::create(ex, 1000);
    for (std::uint8_t round = 0; round < 4; ++round) {
      const Bytes a = pattern(300, round);
      EXPECT_EQ(co_await parts.stream.async_write_some(asio::buffer(a), asio::use_awaitable), a.size());
      auto chunk = co_await parts.from_flow.async_take(as_tuple(asio::use_awaitable));
      EXPECT_FALSE(std::get<0>(chunk));
      EXPECT_TRUE(std::get<1>(chunk) && *std::get<1>(chunk) == a);
      const Bytes b = pattern(200, static_cast<std::uint8_t>(round + 1));
      EXPECT_EQ(parts.to_flow.try_push(ByteRun(Bytes(b))), ChunkPush::Queued);
      Bytes got(500);
      auto [ec, n] = co_await parts.stream.async_read_some(asio::buffer(got), as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec);
      got.resize(n);
      EXPECT_EQ(got, b);
    }
    parts.to_flow.close();
    Bytes rest(10);
    auto [end, none] = co_await parts.stream.async_read_some(asio::buffer(rest), as_tuple(asio::use_awaitable));
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_EQ(none, 0u);
  });
  EXPECT_EQ(ready, bare);
}

}  // namespace
}  // namespace velt::tun
