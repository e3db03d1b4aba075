// The endpoint's sending side with crafted segments and a manual clock: the
// application's window (the SYN's unscaled, later ones in the application's
// own scale, zero windows probed), the retransmission timeout from measured
// round trips with backoff, fast retransmission on pure duplicate ACKs only
// and recovery of every hole.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "tcp_conn_fixture.hpp"
#include "velt/tun/tcp_endpoint.hpp"
#include "velt/tun/tcp_segment.hpp"

namespace velt::tun {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::Conn;
using testing::kIsn;
using testing::Out;
using testing::pattern;
using testing::run;

std::size_t payload_bytes(const std::vector<Out>& segments) {
  std::size_t n = 0;
  for (const Out& o : segments) n += o.payload.size();
  return n;
}

// The SYN's window counts as it stands; the windows of later ACKs are
// shifted by the application's own shift, even beyond the 8 we offer.
TEST(TcpSender, SynWindowUnscaledLaterWindowsInTheApplicationsScale) {
  struct Case {
    const char* name;
    std::uint8_t ws;           // the application's shift
    std::uint16_t syn_window;  // its SYN's window field
    std::uint16_t field;       // the window field of its first ACK
    std::size_t first;         // bytes sent on the SYN's window
    std::size_t second;        // bytes sent on the ACK's
  };
  const Case cases[] = {
      {"shift 7", 7, 3000, 40, 3000, 5000},        // 40 << 7 = 5120: five whole segments
      {"shift 10, beyond our cap", 10, 3000, 5, 3000, 5000},  // 5 << 10 = 5120
      {"no scaling", 0, 3000, 5120, 3000, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Conn conn(ex, 1000, c.ws, kChunkChannelLimit, c.syn_window);
      co_await conn.establish();
      const Bytes data = pattern(20000, 3);
      co_await asio::async_write(conn.stream, asio::buffer(data), asio::use_awaitable);
      const auto first = co_await conn.take(c.first / 1000);
      EXPECT_EQ(payload_bytes(first), c.first);
      conn.send(conn.app_seq, kIsn + 1 + static_cast<std::uint32_t>(c.first), kTcpAck, {}, c.field);
      const auto second = co_await conn.take(c.second / 1000);
      EXPECT_EQ(payload_bytes(second), c.second);
      co_await conn.close_and_wait();
    }));
  }
}

// Whatever the application's ACKs say (a window opening, shrinking below
// what is outstanding, a partial acknowledgement with a new window), no
// byte goes beyond the last acknowledgement plus its window; every byte
// arrives once the window is wide.
TEST(TcpSender, NothingIsSentBeyondTheWindow) {
  struct Step {
    std::size_t segments;  // sent on the window before this step
    bool ack_all;          // acknowledge everything sent so far (else nothing new)
    std::uint16_t window;
  };
  const Step steps[] = {
      {2, true, 4000},    // the SYN's 2500: two whole segments, not a sliver of 500
      {4, false, 1500},   // shrunk below what is outstanding
      {0, true, 1200},
      {1, true, 700},     // one whole segment; 200 left is a sliver
      {1, false, 5000},   // nothing outstanding: the 700 that fit
      {4, true, 3000},    // 700 outstanding, four whole segments in the rest
      {3, false, 500},
      {0, true, 2500},
      {2, true, 9000},
      {9, true, 60000},
      {5, true, 60000},   // the last 4300 bytes, 300 of them at the end
      {0, true, 60000},
  };
  EXPECT_TRUE(run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Conn conn(ex, 1000, 0, kChunkChannelLimit, 2500);
    co_await conn.establish();
    const Bytes data = pattern(30000, 5);
    co_await asio::async_write(conn.stream, asio::buffer(data), asio::use_awaitable);
    std::uint32_t acked = kIsn + 1;
    std::uint64_t window = 2500;
    std::uint32_t sent_end = kIsn + 1;
    Bytes got;
    for (const Step& step : steps) {
      for (const Out& o : co_await conn.take(step.segments)) {
        const std::uint32_t end = o.seq + static_cast<std::uint32_t>(o.payload.size());
        EXPECT_LE(end - acked, window) << "segment at " << o.seq - kIsn - 1 << " beyond the window";
        if (o.seq == sent_end) {
          got.insert(got.end(), o.payload.begin(), o.payload.end());
          sent_end = end;
        }
      }
      if (step.ack_all) acked = sent_end;
      window = step.window;
      conn.send(conn.app_seq, acked, kTcpAck, {}, step.window);
    }
    for (const Out& o : co_await conn.drain()) {
      if (o.seq == sent_end) {
        got.insert(got.end(), o.payload.begin(), o.payload.end());
        sent_end = o.seq + static_cast<std::uint32_t>(o.payload.size());
      }
    }
    EXPECT_EQ(got, data);
    co_await conn.close_and_wait();
  }));
}

// A zero window with nothing outstanding: the persist timer sends a probe
// below the window (sequence number one before the oldest unacknowledged,
// no data), at the retransmission timeout and then at twice the last
// interval; the data goes once the window opens, and never before.
TEST(TcpSender, ZeroWindowIsProbedBelowTheWindowWithBackoff) {
  EXPECT_TRUE(run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Conn conn(ex, 1000, 0);
    co_await conn.establish();  // round trip 0: the timeout is its floor, 200 ms
    conn.expect_reply_seq = kIsn + 1;
    co_await conn.offer_window(0);
    const Bytes data = pattern(500, 6);
    co_await asio::async_write(conn.stream, asio::buffer(data), asio::use_awaitable);
    EXPECT_TRUE((co_await conn.drain()).empty());
    for (auto interval : {200ms, 400ms, 800ms}) {
      conn.clock.advance(interval - 1ms);
      EXPECT_TRUE((co_await conn.drain()).empty()) << "probe before " << interval.count() << " ms";
      conn.clock.advance(1ms);
      Out probe = co_await conn.next();
      EXPECT_EQ(probe.flags, kTcpAck);
      EXPECT_EQ(probe.seq, kIsn);
      EXPECT_TRUE(probe.payload.empty());
      // The application answers with its window, still closed.
      conn.send(conn.app_seq, kIsn + 1, kTcpAck, {}, 0);
    }
    EXPECT_EQ(conn.counters->window_probes.load(), 3u);
    conn.send(conn.app_seq, kIsn + 1, kTcpAck, {}, 1000);
    Out o = co_await conn.next();
    EXPECT_EQ(o.seq, kIsn + 1);
    EXPECT_EQ(o.payload, data);
    co_await conn.close_and_wait();
  }));
}

// The window comes only from acceptable segments: one that lies beyond the
// window we offered or before it (with window 0 and an ACK of everything)
// is answered and moves nothing, so the application's own update that
// follows reopens the window; an acceptable one with window 0 is taken and
// the update after it (same sequence number) reopens it just the same.
TEST(TcpSender, OnlyAcceptableSegmentsMoveTheWindow) {
  struct Case {
    const char* name;
    std::int64_t offset;  // of the stray segment's seq, relative to rcv_nxt
    std::size_t length;
    bool answered;
  };
  const Case cases[] = {
      {"20,000,000 beyond the window", 20000000, 0, true},
      {"just beyond the window", 0x10000, 0, true},
      {"one below the window", -1, 0, true},
      {"old data", -40, 40, true},
      {"acceptable, at rcv_nxt", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Conn conn(ex, 1000, 0, kChunkChannelLimit, 5000);
      co_await conn.establish();
      const Bytes first = pattern(40, 2);
      conn.send(conn.app_seq, kIsn + 1, kTcpAck, first, 5000);
      EXPECT_EQ((co_await conn.next()).ack, conn.app_seq + 40);
      conn.app_seq += 40;
      EXPECT_EQ(co_await testing::read_n(conn.stream, 40), first);
      const Bytes data = pattern(8000, 5);
      co_await asio::async_write(conn.stream, asio::buffer(data), asio::use_awaitable);
      EXPECT_EQ(payload_bytes(co_await conn.take(5)), 5000u);  // the SYN's window
      const std::uint32_t all = kIsn + 1 + 5000;
      conn.send(conn.app_seq + static_cast<std::uint32_t>(c.offset), all, kTcpAck, pattern(c.length, 2), 0);
      conn.send(conn.app_seq, all, kTcpAck, {}, 3000);
      std::vector<Out> got;
      for (std::size_t i = 0; i < (c.answered ? 4u : 3u); ++i) {
        std::optional<Out> o = co_await conn.next_within();
        if (!o) break;
        got.push_back(std::move(*o));
      }
      EXPECT_EQ(got.size(), c.answered ? 4u : 3u) << "the window stayed closed";
      if (got.size() == (c.answered ? 4u : 3u)) {
        std::size_t at = 0;
        if (c.answered) {
          EXPECT_EQ(got[0].flags, kTcpAck);
          EXPECT_TRUE(got[0].payload.empty());
          EXPECT_EQ(got[0].ack, conn.app_seq);
          at = 1;
        }
        for (std::size_t i = 0; i < 3; ++i) {
          EXPECT_EQ(got[at + i].seq, all + 1000 * i);
          EXPECT_EQ(got[at + i].payload.size(), 1000u);
        }
        EXPECT_TRUE((co_await conn.drain()).empty());
      }
      co_await conn.close_and_wait();
    }));
  }
}

// The retransmission timeout: from the measured round trip (the handshake's
// first), within its bounds, doubled on each expiry up to its ceiling; only
// the oldest segment is sent again.
TEST(TcpSender, RetransmissionTimeoutFromTheRoundTripWithBackoff) {
  struct Case {
    std::chrono::milliseconds rtt;
    std::vector<std::chrono::milliseconds> expiries;  // the intervals between retransmissions
  };
  using ms = std::chrono::milliseconds;
  const Case cases[] = {
      // 0 + max(1 ms, 0): below the 200 ms floor.
      {ms(0), {ms(200), ms(400), ms(800)}},
      // SRTT 100 + 4 × 50: 300 ms, doubled up to the 60 s ceiling.
      {ms(100), {ms(300), ms(600), ms(1200), ms(2400), ms(4800), ms(9600), ms(19200), ms(38400), ms(60000), ms(60000)}},
      // SRTT 1 s + 4 × 500 ms.
      {ms(1000), {ms(3000), ms(6000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtt.count());
    EXPECT_TRUE(run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Conn conn(ex, 1000, 0);
      co_await conn.establish(c.rtt);
      const Bytes data = pattern(2000, 7);
      co_await asio::async_write(conn.stream, asio::buffer(data), asio::use_awaitable);
      Out a = co_await conn.next();
      co_await conn.next();
      for (auto interval : c.expiries) {
        conn.clock.advance(interval - 1ms);
        EXPECT_TRUE((co_await conn.drain()).empty()) << "resent before " << interval.count() << " ms";
        conn.clock.advance(1ms);
        Out again = co_await conn.next();
        EXPECT_EQ(again.seq, a.seq);
        EXPECT_EQ(again.payload, a.payload);
        EXPECT_TRUE((co_await conn.drain()).empty()) << "more than the oldest segment resent";
      }
      EXPECT_EQ(conn.counters->timeouts.load(), c.expiries.size());
      // Everything acknowledged: the timer stops.
      conn.send(conn.app_seq, kIsn + 2001, kTcpAck);
      conn.clock.advance(120s);
      EXPECT_TRUE((co_await conn.drain()).empty());
      co_await conn.close_and_wait();
    }));
  }
}

// A segment sent more than once gives no round trip (its ACK may answer
// either copy): its ACK ends the backoff, and the timeout is again the one
// of the round trips measured before, until a segment sent once is
// acknowledged, whose round trip then counts.
TEST(TcpSender, RoundTripsOfResentSegmentsAreNotMeasured) {
  EXPECT_TRUE(run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Conn conn(ex, 1000, 0);
    co_await conn.establish(100ms);  // timeout 300 ms
    const Bytes data = pattern(1000, 8);
    std::uint32_t next_seq = kIsn + 1;
    // Sends one segment and returns it.
    auto one = [&]() -> asio::awaitable<Out> {
      co_await asio::async_write(conn.stream, asio::buffer(data), asio::use_awaitable);
      Out o = co_await conn.next();
      EXPECT_EQ(o.seq, next_seq);
      next_seq += 1000;
      co_return o;
    };
    // Expects a retransmission of `o` after `interval`, not before.
    auto resent_after = [&](const Out& o, std::chrono::milliseconds interval) -> asio::awaitable<void> {
      conn.clock.advance(interval - 1ms);
      EXPECT_TRUE((co_await conn.drain()).empty()) << "resent before " << interval.count() << " ms";
      conn.clock.advance(1ms);
      EXPECT_EQ((co_await conn.next()).seq, o.seq);
    };
    Out a = co_await one();
    co_await resent_after(a, 300ms);  // the timeout doubles to 600 ms
    conn.clock.advance(10ms);
    // Answers either copy of A: measured from the first, 310 ms would make
    // the timeout 486 ms; from the second, 10 ms would make it 329 ms.
    conn.send(conn.app_seq, next_seq, kTcpAck);
    Out b = co_await one();
    co_await resent_after(b, 300ms);  // neither: 300 ms again
    co_await resent_after(b, 600ms);  // and doubled while nothing new is acknowledged
    conn.send(conn.app_seq, next_seq, kTcpAck);
    Out c = co_await one();
    conn.clock.advance(50ms);
    conn.send(conn.app_seq, next_seq, kTcpAck);  // measured: SRTT 93.75 ms, RTTVAR 50 ms
    Out d = co_await one();
    co_await resent_after(d, 294ms);  // 293.75 ms
    (void)c;
    co_await conn.close_and_wait();
  }));
}

// Fast retransmission counts only pure duplicate ACKs: no data, the window
// unchanged, nothing new acknowledged, data outstanding. An ACK that
// carries the application's own data, or a new window, says nothing about
// a loss.
TEST(TcpSender, FastRetransmissionOnThreePureDuplicatesOnly) {
  enum Kind : char { Pure = 'P', Data = 'D', NewWindow = 'W' };
  struct Case {
    std::string script;  // one character per ACK of the first segment
    int resent_after;    // index of the ACK after which the second segment is sent again; -1: never
    bool all_acked_first = false;  // nothing outstanding while the ACKs come
  };
  const Case cases[] = {
      {"PPP", 2},
      {"PPPPPP", 2},          // once per loss
      {"PDPP", 3},            // the data-carrying one does not count
      {"DDDPP", -1},
      {"PWPP", 3},            // nor does the one with a new window
      {"WWW", -1},
      {"PPP", -1, true},      // nothing outstanding: no duplicates at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script + (c.all_acked_first ? " (all acknowledged)" : ""));
    EXPECT_TRUE(run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Conn conn(ex, 1000, 0);
      co_await conn.establish();
      co_await conn.offer_window(60000);
      const Bytes data = pattern(4000, 9);
      co_await asio::async_write(conn.stream, asio::buffer(data), asio::use_awaitable);
      co_await conn.take(4);
      const std::uint32_t ack = c.all_acked_first ? kIsn + 4001 : kIsn + 1001;
      std::uint16_t window = 60000;
      conn.send(conn.app_seq, ack, kTcpAck, {}, window);
      for (std::size_t i = 0; i < c.script.size(); ++i) {
        switch (c.script[i]) {
          case Pure:
            conn.send(conn.app_seq, ack, kTcpAck, {}, window);
            break;
          case Data:
            conn.send(conn.app_seq, ack, kTcpAck | kTcpPsh, pattern(10, static_cast<std::uint8_t>(i)), window);
            conn.app_seq += 10;
            {
              // Its bytes are acknowledged (nothing is sent again before).
              Out data_ack = co_await conn.next();
              EXPECT_EQ(data_ack.ack, conn.app_seq);
              EXPECT_TRUE(data_ack.payload.empty());
            }
            break;
          case NewWindow:
            window = static_cast<std::uint16_t>(window - 1000);
            conn.send(conn.app_seq, ack, kTcpAck, {}, window);
            break;
        }
        bool resent = false;
        for (const Out& o : co_await conn.drain()) {
          if (!o.payload.empty()) {
            EXPECT_EQ(o.seq, kIsn + 1001) << "not the oldest unacknowledged segment";
            EXPECT_FALSE(resent) << "sent again twice";
            resent = true;
          }
        }
        EXPECT_EQ(resent, static_cast<int>(i) == c.resent_after) << "after ACK " << i;
      }
      EXPECT_EQ(conn.counters->fast_retransmissions.load(), c.resent_after >= 0 ? 1u : 0u);
      co_await conn.close_and_wait();
    }));
  }
}

// Several segments of one flight lost: the third duplicate resends the
// first hole, each partial ACK the next one at once, with no timer
// involved; further duplicates during recovery resend nothing; the ACK of
// everything ends recovery.
TEST(TcpSender, RecoveryResendsEveryHoleOnPartialAcks) {
  EXPECT_TRUE(run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Conn conn(ex, 1000, 0);
    co_await conn.establish();
    co_await conn.offer_window(60000);
    const Bytes data = pattern(10000, 10);
    co_await asio::async_write(conn.stream, asio::buffer(data), asio::use_awaitable);
    co_await conn.take(10);
    auto seq_of = [](std::uint32_t i) { return kIsn + 1 + 1000 * i; };
    // Segments 1, 4 and 7 are lost; 0 arrives, then 2, 3 (duplicates).
    auto ack = [&](std::uint32_t upto) { conn.send(conn.app_seq, upto, kTcpAck, {}, 60000); };
    // What one step sends again: the sequence numbers of the data segments.
    auto resent = [&]() -> asio::awaitable<std::vector<std::uint32_t>> {
      std::vector<std::uint32_t> seqs;
      for (const Out& o : co_await conn.drain()) {
        if (!o.payload.empty()) seqs.push_back(o.seq);
      }
      co_return seqs;
    };
    using Seqs = std::vector<std::uint32_t>;
    ack(seq_of(1));
    {
      const Seqs got = co_await resent();
      EXPECT_EQ(got, Seqs{});
    }
    for (int i = 0; i < 2; ++i) ack(seq_of(1));
    {
      const Seqs got = co_await resent();
      EXPECT_EQ(got, Seqs{});
    }
    ack(seq_of(1));
    {
      const Seqs got = co_await resent();
      EXPECT_EQ(got, Seqs{seq_of(1)});
    }
    for (int i = 0; i < 4; ++i) ack(seq_of(1));  // 5, 6, 8, 9 arrive
    {
      const Seqs got = co_await resent();
      EXPECT_EQ(got, Seqs{});
    }
    ack(seq_of(4));  // 1 filled 1-3: partial
    {
      const Seqs got = co_await resent();
      EXPECT_EQ(got, Seqs{seq_of(4)});
    }
    ack(seq_of(7));
    {
      const Seqs got = co_await resent();
      EXPECT_EQ(got, Seqs{seq_of(7)});
    }
    ack(seq_of(10));
    {
      const Seqs got = co_await resent();
      EXPECT_EQ(got, Seqs{});
    }
    EXPECT_EQ(conn.counters->fast_retransmissions.load(), 1u);
    EXPECT_EQ(conn.counters->recovery_retransmissions.load(), 2u);
    EXPECT_EQ(conn.counters->timeouts.load(), 0u);
    // Recovery is over: a new loss is repaired as the first was.
    co_await asio::async_write(conn.stream, asio::buffer(data.data(), 3000), asio::use_awaitable);
    co_await conn.take(3);
    for (int i = 0; i < 3; ++i) ack(seq_of(10));
    {
      const Seqs got = co_await resent();
      EXPECT_EQ(got, Seqs{seq_of(10)});
    }
    co_await conn.close_and_wait();
  }));
}

}  // namespace
}  // namespace velt::tun
