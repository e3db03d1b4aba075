/*
 * Exercises the relay that joins a mux stream to a byte pipe, with a scripted peer playing the
 * server end of the connection. relayed_stream opens stream 1, consumes its OPEN frame and turns
 * the stream into a pipe plus a relay handle; a test then acts on one side and checks what the
 * other side sees. The last test repeats these steps itself, so that it can release the handle
 * with no wait in between. The relay works in the background, so its end is polled with
 * yield_until.
 */
#include "velt/veil/substream_relay.hpp"

#include <gtest/gtest.h>

#include <asio/read.hpp>

#include "mux_test_peer.hpp"
#include "velt/veil/twxp.hpp"

namespace velt::veil {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using base::Bytes;
using velt::testing::run_async_test;
using velt::testing::yield_until;
using namespace velt::veil::testing;

constexpr auto kWatchdog = std::chrono::milliseconds(30000);

// Reads everything the session end gets until end of stream (or an error).
awaitable<std::pair<Bytes, std::error_code>> read_all(base::DuplexPipe& pipe) {
  Bytes out;
  std::uint8_t buf[4096];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    // Bytes that come together with an error are kept, since they are appended before ec is looked
    // at.
    out.insert(out.end(), buf, buf + n);
    if (ec) co_return std::pair{out, ec};
  }
}

Bytes envelope() { return *encode_twxp_request(TwxpRequest::session_envelope()); }

struct Relayed {
  MuxPair pair;
  MuxStream::BytePipe session;
};

awaitable<Relayed> relayed_stream() {
  MuxPair pair = co_await make_mux_pair();
  MuxStream s = co_await open_ok(pair.mux, envelope());
  // The OPEN frame is taken off the peer here, so the next frame a test reads is the first one the
  // relay produced.
  co_await pair.peer.expect(1, kMuxFlagOpen, envelope());
  MuxStream::BytePipe session = std::move(s).into_byte_pipe();
  Relayed r{std::move(pair), std::move(session)};
  co_return r;
}

TEST(SubstreamRelay, DataBothWaysAndHalfCloses) {
  run_async_test(2, kWatchdog, []() -> awaitable<void> {
    Relayed r = co_await relayed_stream();
    Bytes sent(40000);
    // The pattern repeats every 256 bytes, so lost, doubled or swapped pieces of other lengths
    // show in the final comparison; byte 37, for instance, is 259 cut to 3.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7);
    co_await asio::async_write(r.session.pipe, asio::buffer(sent), use_awaitable);
    r.session.pipe.shutdown_send();

    Bytes got;
    int data_frames = 0;
    for (;;) {
      auto f = co_await r.pair.peer.read();
      CO_ASSERT(f.has_value());
      if (f->flags == kMuxFlagFin) break;
      EXPECT_EQ(f->flags, kMuxFlagData);
      EXPECT_LE(f->payload.size(), kRelayChunk);
      got.insert(got.end(), f->payload.begin(), f->payload.end());
      ++data_frames;
    }
    EXPECT_GE(data_frames, 3);
    EXPECT_TRUE(got == sent);

    // The server's data still flows after our FIN; empty DATA writes nothing.
    co_await r.pair.peer.send(1, kMuxFlagData, text("one "));
    co_await r.pair.peer.send(1, kMuxFlagData, {});
    co_await r.pair.peer.send(1, kMuxFlagData | kMuxFlagFin, text("two"));
    auto [bytes, ec] = co_await read_all(r.session.pipe);
    EXPECT_EQ(bytes, text("one two"));
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(co_await yield_until([&] { return r.session.relay.finished(); }));
    EXPECT_EQ(r.pair.mux.open_streams(), 0u);
    // Finished normally: both sides sent FIN, so no RST follows.
    r.pair.mux = MuxDispatcher();
    auto rest = co_await r.pair.peer.read_to_end();
    // The message is evaluated only when the check fails, so rest[0] is not touched on an empty
    // list.
    EXPECT_TRUE(rest.empty()) << rest.size() << " more frames, first " << rest[0];
  });
}

TEST(SubstreamRelay, ServerReset) {
  for (bool shut_first : {false, true}) {
    SCOPED_TRACE(shut_first ? "after our FIN" : "before our FIN");
    run_async_test(2, kWatchdog, [shut_first]() -> awaitable<void> {
      Relayed r = co_await relayed_stream();
      if (shut_first) {
        r.session.pipe.shutdown_send();
        // Waiting for the FIN fixes the order: the reset reaches a stream whose sending side has
        // already ended.
        co_await r.pair.peer.expect(1, kMuxFlagFin);
      }
      co_await r.pair.peer.send(1, kMuxFlagData, text("partial"));
      co_await r.pair.peer.send(1, kMuxFlagRst);
      auto [bytes, ec] = co_await read_all(r.session.pipe);
      EXPECT_EQ(bytes, text("partial"));
      EXPECT_EQ(ec, asio::error::eof);
      Bytes more = text("x");
      // Reading showed an ordinary end of stream; the session end notices the reset only through
      // the failed write.
      auto [wec, wn] = co_await asio::async_write(r.session.pipe, asio::buffer(more), as_tuple(use_awaitable));
      EXPECT_EQ(wec, asio::error::broken_pipe);
      EXPECT_TRUE(co_await yield_until([&] { return r.session.relay.finished(); }));
      r.pair.mux = MuxDispatcher();
      auto rest = co_await r.pair.peer.read_to_end();
      // A stream that already sent FIN adds nothing after the peer's RST, while one still open for
      // sending answers with a single RST of its own.
      if (shut_first) {
        EXPECT_TRUE(rest.empty());
      } else {
        EXPECT_EQ(rest, seq(RawFrame{1, kMuxFlagRst, {}}));
      }
    });
  }
}

TEST(SubstreamRelay, ConnectionDeath) {
  run_async_test(2, kWatchdog, []() -> awaitable<void> {
    Relayed r = co_await relayed_stream();
    co_await r.pair.peer.send(1, kMuxFlagData, text("last words"));
    r.pair.peer.close();
    auto [bytes, ec] = co_await read_all(r.session.pipe);
    EXPECT_EQ(bytes, text("last words"));
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(co_await yield_until([&] { return r.session.relay.finished(); }));
    Bytes more = text("x");
    auto [wec, wn] = co_await asio::async_write(r.session.pipe, asio::buffer(more), as_tuple(use_awaitable));
    EXPECT_EQ(wec, asio::error::broken_pipe);
  });
}

TEST(SubstreamRelay, ReleasingTheHandleStopsTheRelay) {
  run_async_test(2, kWatchdog, []() -> awaitable<void> {
    Relayed r = co_await relayed_stream();
    EXPECT_EQ(r.pair.mux.open_streams(), 1u);
    co_await r.pair.peer.send(1, kMuxFlagData, text("unread"));
    r.session.relay = MuxRelayHandle();
    co_await r.pair.peer.expect(1, kMuxFlagRst);
    EXPECT_TRUE(co_await yield_until([&] { return r.pair.mux.open_streams() == 0; }));
    EXPECT_TRUE(co_await yield_until([&] { return r.pair.mux.buffered_bytes() == 0; }));
    // How much of the unread data reached the pipe before the stop depends on timing, so only the
    // end of stream is checked.
    auto [bytes, ec] = co_await read_all(r.session.pipe);
    EXPECT_EQ(ec, asio::error::eof);
  });
}

// Released before the relay task has had a chance to run (the handle alone,
// or the handle with the pipe, whose end the relay then reads as eof while
// it is being stopped): the peer must still see the stream end.
TEST(SubstreamRelay, ReleasingTheHandleAtOnceStillResetsTheStream) {
  // The rounds cross two settings: round % 2 picks the first argument of run_async_test and round
  // % 4 what is released, so rounds 0 to 3 cover the four combinations and 4 to 7 repeat them.
  for (int round = 0; round < 8; ++round) {
    run_async_test(1 + round % 2, kWatchdog, [round]() -> awaitable<void> {
      MuxPair pair = co_await make_mux_pair();
      MuxStream s = co_await open_ok(pair.mux, envelope());
      co_await pair.peer.expect(1, kMuxFlagOpen, envelope());
      MuxStream::BytePipe session = std::move(s).into_byte_pipe();
      if (round % 4 < 2) {
        session.relay = MuxRelayHandle();
      } else {
        // The moved-to object dies at the closing brace, taking the handle and the pipe with it.
        MuxStream::BytePipe dropped = std::move(session);
      }
      auto frame = co_await pair.peer.read();
      EXPECT_TRUE(frame.has_value()) << round;
      if (!frame) co_return;
      EXPECT_EQ(frame->id, 1u);
      EXPECT_TRUE(frame->flags == kMuxFlagRst || frame->flags == kMuxFlagFin) << round << " " << int(frame->flags);
      EXPECT_TRUE(co_await yield_until([&] { return pair.mux.open_streams() == 0; }));
    });
  }
}

}  // namespace
}  // namespace velt::veil
