// A stream whose user stops taking data, on a connection that carries other
// streams: how long it may hold the connection's reader, and what happens
// then. Time runs on a manual clock.

#include <gtest/gtest.h>

#include "captured_output.hpp"
#include "mux_test_peer.hpp"
#include "velt/veil/veil_mux.hpp"

namespace velt::veil {
namespace {

using asio::awaitable;
using base::Bytes;
using base::ReceiveStatus;
using velt::testing::run_async_test;
using velt::testing::yield_until;
using namespace velt::veil::testing;

constexpr auto kWatchdog = std::chrono::milliseconds(30000);
constexpr auto kLimit = std::chrono::seconds(5);

// Small budgets, the manual clock, and the keepalive far away (its ticker
// still sets one alarm of its own).
MuxOptions stall_options(base::ManualClock& clock) {
  MuxOptions o = test_options();
  o.clock = &clock;
  o.stream_budget = 1000;
  o.event_queue = 4;
  o.stalled_stream_limit = kLimit;
  return o;
}

// Waits until the reader sleeps on its hold deadline (the keepalive ticker's
// alarm is the other one).
awaitable<bool> reader_waits(base::ManualClock& clock) {
  co_return co_await yield_until([&clock] { return clock.pending_alarms() >= 2; });
}

// Stream 1 (a) takes its whole budget and then holds the reader with one
// more frame; stream 3 (b) has data behind it.
awaitable<void> hold_reader_with_a(RawPeer& peer) {
  co_await peer.send(1, kMuxFlagData, Bytes(1000, 1));
  co_await peer.send(1, kMuxFlagData, Bytes(500, 2));
  co_await peer.send(3, kMuxFlagData, text("b"));
}

// The paused stream is reset once its user has taken nothing for the whole
// limit: the peer gets RST, the other stream its data, and the paused user
// still gets what was queued for it, then the reset (never an orderly end).
TEST(MuxStall, PausedStreamIsResetAfterTheLimitWhileOthersReceive) {
  base::ManualClock clock;
  run_async_test(2, kWatchdog, [&clock]() -> awaitable<void> {
    velt::testing::CapturedOutput capture;
    auto [mux, peer] = co_await make_mux_pair(stall_options(clock));
    MuxStream a = co_await open_ok(mux);
    MuxStream b = co_await open_ok(mux);
    co_await peer.expect(1, kMuxFlagOpen, text("req"));
    co_await peer.expect(3, kMuxFlagOpen, text("req"));
    co_await hold_reader_with_a(peer);
    CO_ASSERT(co_await reader_waits(clock));
    EXPECT_FALSE(mux.reader_held());
    clock.advance(std::chrono::milliseconds(250));
    EXPECT_TRUE(mux.reader_held());
    clock.advance(kLimit - std::chrono::milliseconds(251));
    EXPECT_FALSE(b.try_recv().has_value()) << "b came before the limit";
    EXPECT_EQ(mux.buffered_bytes(), 1000u);
    clock.advance(std::chrono::milliseconds(1));
    co_await peer.expect(1, kMuxFlagRst);
    EXPECT_EQ(co_await b.recv(), MuxEvent::data_of(text("b")));
    EXPECT_FALSE(mux.reader_held());
    // a's unread data no longer counts against the connection.
    EXPECT_EQ(mux.buffered_bytes(), 0u);
    EXPECT_EQ(co_await a.recv(), MuxEvent::data_of(Bytes(1000, 1)));
    EXPECT_EQ(co_await a.recv(), MuxEvent::reset());
    EXPECT_EQ(co_await a.recv(), std::nullopt);
    EXPECT_EQ(mux.buffered_bytes(), 0u);
    EXPECT_EQ(mux.open_streams(), 1u);
    const std::string err = capture.err();
    EXPECT_NE(err.find("warn: mux stream 1 reset: its reader took nothing for 5000 ms"), std::string::npos) << err;
    // Later frames of the reset stream are dropped; the connection goes on.
    co_await peer.send(1, kMuxFlagData, Bytes(10, 3));
    co_await peer.send(3, kMuxFlagData, text("b2"));
    EXPECT_EQ(co_await b.recv(), MuxEvent::data_of(text("b2")));
  });
}

// No reset where nobody waits behind the paused stream: alone on its
// connection, with every other stream ended by the peer, or beside a stream
// the client drains itself (the session stream), it holds the reader for as
// long as it likes and finally gets every byte.
TEST(MuxStall, LoneStreamKeepsItsBackPressure) {
  enum class Other { None, Finished, DrainedHere };
  for (Other other : {Other::None, Other::Finished, Other::DrainedHere}) {
    SCOPED_TRACE(other == Other::None ? "alone" : other == Other::Finished ? "the other has ended" : "drained here");
    base::ManualClock clock;
    run_async_test(2, kWatchdog, [&clock, other]() -> awaitable<void> {
      auto [mux, peer] = co_await make_mux_pair(stall_options(clock));
      MuxStream a = co_await open_ok(mux);
      MuxStream b;
      if (other != Other::None) b = co_await open_ok(mux);
      if (other == Other::Finished) {
        co_await peer.send(3, kMuxFlagData | kMuxFlagFin, text("done"));
        EXPECT_EQ(co_await b.recv(), MuxEvent::data_of(text("done")));
        EXPECT_EQ(co_await b.recv(), MuxEvent::fin());
      }
      if (other == Other::DrainedHere) b.mark_drained_here();
      co_await peer.send(1, kMuxFlagData, Bytes(1000, 1));
      co_await peer.send(1, kMuxFlagData, Bytes(500, 2));
      co_await peer.send(1, kMuxFlagData | kMuxFlagFin, Bytes(7, 3));
      CO_ASSERT(co_await reader_waits(clock));
      for (int i = 0; i < 12; ++i) clock.advance(kLimit);
      EXPECT_TRUE(mux.reader_held());
      EXPECT_EQ(co_await a.recv(), MuxEvent::data_of(Bytes(1000, 1)));
      EXPECT_EQ(co_await a.recv(), MuxEvent::data_of(Bytes(500, 2)));
      EXPECT_EQ(co_await a.recv(), MuxEvent::data_of(Bytes(7, 3)));
      EXPECT_EQ(co_await a.recv(), MuxEvent::fin());
      // Ended in order here too, so that any RST would be one for holding.
      EXPECT_TRUE((co_await a.close()).ok());
      if (b.valid()) {
        EXPECT_TRUE((co_await b.close()).ok());
      }
      a = MuxStream();
      b = MuxStream();
      mux = MuxDispatcher();
      auto frames = co_await peer.read_to_end();
      for (const RawFrame& f : frames) EXPECT_NE(f.flags, kMuxFlagRst) << f;
    });
  }
}

// A user that takes data, however slowly, is never reset: each event taken
// lets one more frame in and starts the wait afresh; the other stream gets
// its data at the pace of the slow one, and the slow one every byte.
TEST(MuxStall, SlowUserIsNotReset) {
  base::ManualClock clock;
  run_async_test(2, kWatchdog, [&clock]() -> awaitable<void> {
    auto [mux, peer] = co_await make_mux_pair(stall_options(clock));
    MuxStream a = co_await open_ok(mux);
    MuxStream b = co_await open_ok(mux);
    co_await peer.expect(1, kMuxFlagOpen, text("req"));
    co_await peer.expect(3, kMuxFlagOpen, text("req"));
    for (std::uint8_t i = 0; i < 6; ++i) {
      co_await peer.send(1, kMuxFlagData, Bytes(400, i));
      co_await peer.send(3, kMuxFlagData, Bytes(1, i));
    }
    for (std::uint8_t i = 0; i < 6; ++i) {
      if (i == 2 || i == 3) {
        // Stream a holds the reader: 800 bytes unread, 400 more waiting
        // (the last two frames then fit).
        CO_ASSERT(co_await reader_waits(clock));
        clock.advance(kLimit - std::chrono::milliseconds(1));
      }
      EXPECT_EQ(co_await a.recv(), MuxEvent::data_of(Bytes(400, i)));
      EXPECT_EQ(co_await b.recv(), MuxEvent::data_of(Bytes(1, i)));
    }
    co_await peer.send(3, kMuxFlagData, text("end"));
    EXPECT_EQ(co_await b.recv(), MuxEvent::data_of(text("end")));
    EXPECT_EQ(mux.open_streams(), 2u);
  });
}

// Taking data that does not yet make room for the waiting frame is
// progress too: the wait starts afresh with it.
TEST(MuxStall, TakingLessThanTheWaitingFrameNeedsStillCounts) {
  base::ManualClock clock;
  run_async_test(2, kWatchdog, [&clock]() -> awaitable<void> {
    auto [mux, peer] = co_await make_mux_pair(stall_options(clock));
    MuxStream a = co_await open_ok(mux);
    MuxStream b = co_await open_ok(mux);
    co_await peer.expect(1, kMuxFlagOpen, text("req"));
    co_await peer.expect(3, kMuxFlagOpen, text("req"));
    for (std::uint8_t i = 0; i < 3; ++i) co_await peer.send(1, kMuxFlagData, Bytes(300, i));
    co_await peer.send(1, kMuxFlagData, Bytes(600, 3));  // needs two of them taken
    co_await peer.send(3, kMuxFlagData, text("b"));
    CO_ASSERT(co_await reader_waits(clock));
    clock.advance(kLimit - std::chrono::milliseconds(1));
    EXPECT_EQ(co_await a.recv(), MuxEvent::data_of(Bytes(300, 0)));
    // The reader has seen the progress once its wait starts over.
    CO_ASSERT(co_await yield_until([&] { return clock.pending_alarms() >= 2; }));
    clock.advance(kLimit - std::chrono::milliseconds(1));
    EXPECT_EQ(co_await a.recv(), MuxEvent::data_of(Bytes(300, 1)));
    EXPECT_EQ(co_await b.recv(), MuxEvent::data_of(text("b")));
    EXPECT_EQ(co_await a.recv(), MuxEvent::data_of(Bytes(300, 2)));
    EXPECT_EQ(co_await a.recv(), MuxEvent::data_of(Bytes(600, 3)));
  });
}

// A full queue of small frames holds the reader as a full budget does; the
// peer's end of the stream always finds its place behind them, so an ended
// stream never holds the reader.
TEST(MuxStall, FullQueueHoldsTheReaderButItsEndDoesNot) {
  base::ManualClock clock;
  run_async_test(2, kWatchdog, [&clock]() -> awaitable<void> {
    auto [mux, peer] = co_await make_mux_pair(stall_options(clock));
    MuxStream a = co_await open_ok(mux);
    MuxStream b = co_await open_ok(mux);
    for (std::uint8_t i = 0; i < 4; ++i) co_await peer.send(1, kMuxFlagData, Bytes(1, i));
    co_await peer.send(1, kMuxFlagFin);
    co_await peer.send(3, kMuxFlagData, text("b"));
    EXPECT_EQ(co_await b.recv(), MuxEvent::data_of(text("b")));
    for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(co_await a.recv(), MuxEvent::data_of(Bytes(1, i)));
    EXPECT_EQ(co_await a.recv(), MuxEvent::fin());

    // A fifth small frame before the end: the queue is full and the reader
    // waits, until the limit resets the stream.
    MuxStream c = co_await open_ok(mux);
    for (std::uint8_t i = 0; i < 5; ++i) co_await peer.send(5, kMuxFlagData, Bytes(1, i));
    co_await peer.send(3, kMuxFlagData, text("b2"));
    CO_ASSERT(co_await reader_waits(clock));
    clock.advance(kLimit);
    EXPECT_EQ(co_await b.recv(), MuxEvent::data_of(text("b2")));
    for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(co_await c.recv(), MuxEvent::data_of(Bytes(1, i)));
    EXPECT_EQ(co_await c.recv(), MuxEvent::reset());
  });
}

// When the connection's budget, not the stream's own, is what is full, the
// stream holding the most unread data is the one reset.
TEST(MuxStall, FullConnectionBudgetResetsTheLargestHolder) {
  base::ManualClock clock;
  run_async_test(2, kWatchdog, [&clock]() -> awaitable<void> {
    MuxOptions o = stall_options(clock);
    o.connection_budget = 1500;
    auto [mux, peer] = co_await make_mux_pair(o);
    MuxStream a = co_await open_ok(mux);
    MuxStream b = co_await open_ok(mux);
    MuxStream c = co_await open_ok(mux);
    co_await peer.expect(1, kMuxFlagOpen, text("req"));
    co_await peer.expect(3, kMuxFlagOpen, text("req"));
    co_await peer.expect(5, kMuxFlagOpen, text("req"));
    co_await peer.send(1, kMuxFlagData, Bytes(1000, 1));
    co_await peer.send(3, kMuxFlagData, Bytes(400, 3));
    co_await peer.send(5, kMuxFlagData, Bytes(200, 5));  // over the connection's budget
    CO_ASSERT(co_await reader_waits(clock));
    clock.advance(kLimit);
    co_await peer.expect(1, kMuxFlagRst);
    EXPECT_EQ(co_await c.recv(), MuxEvent::data_of(Bytes(200, 5)));
    EXPECT_EQ(co_await b.recv(), MuxEvent::data_of(Bytes(400, 3)));
    EXPECT_EQ(co_await a.recv(), MuxEvent::data_of(Bytes(1000, 1)));
    EXPECT_EQ(co_await a.recv(), MuxEvent::reset());
    EXPECT_EQ(mux.buffered_bytes(), 0u);
  });
}

}  // namespace
}  // namespace velt::veil
