#include "velt/veil/veil_mux.hpp"

#include <gtest/gtest.h>

#include "captured_output.hpp"

#include <algorithm>
#include <random>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>

#include "mux_test_peer.hpp"
#include "velt/veil/key_schedule.hpp"
#include "velt/veil/record_layer.hpp"

namespace velt::veil {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using base::Bytes;
using base::ReceiveStatus;
using velt::testing::run_async_test;
using velt::testing::yield_until;
using namespace velt::veil::testing;

constexpr auto kWatchdog = std::chrono::milliseconds(30000);

MuxEvent data_event(std::string_view s) { return MuxEvent::data_of(text(s)); }

TEST(MuxFrame, CodecAndErrorTexts) {
  Bytes wire;
  ASSERT_TRUE(append_mux_transport_frame(wire, 5, kMuxFlagData, text("abc")).ok());
  EXPECT_EQ(base::to_hex(wire), "0c00000000000005010000000361" "6263");
  Bytes big;
  ASSERT_TRUE(append_mux_transport_frame(big, 1, kMuxFlagData, Bytes(65526, 1)).ok());
  EXPECT_EQ(base::to_hex(base::ByteSpan(big).first(4)), "ffff0000");
  auto over = append_mux_transport_frame(big, 1, kMuxFlagData, Bytes(65527, 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(), "mux payload too large: 65527 bytes");

  struct Case {
    std::string frame;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"", "short mux frame"},
      {"0000000101000000", "short mux frame"},
      {"00000001010000000200", "frame length mismatch"},
      {"000000010100000002000000", "frame length mismatch"},
      {"000000010100000000", ""},
      {"00000001010000000100", ""},
      {"0000000101ffffffff00", "frame length mismatch"},
  };
  for (const auto& c : cases) {
    auto h = decode_mux_frame_header(hex(c.frame));
    if (c.error.empty()) {
      EXPECT_TRUE(h.ok()) << c.frame;
    } else {
      ASSERT_FALSE(h.ok()) << c.frame;
      EXPECT_EQ(h.error().display(), c.error) << c.frame;
    }
  }

  EXPECT_EQ(MuxError::closed().display(), "dispatcher closed");
  EXPECT_EQ(MuxError::too_many_streams().display(), "per-connection stream limit reached");
  EXPECT_EQ(MuxError::codec(MuxCodecError::payload_too_large(7)).display(),
            "mux encode/decode: mux payload too large: 7 bytes");
  EXPECT_EQ(MuxError::codec(MuxCodecError::io(base::IoError::with_message(base::IoErrorKind::WriteZero,
                                                                          "write zero bytes")))
                .display(),
            "mux encode/decode: mux I/O: write zero bytes");
  EXPECT_EQ(MuxError::transport(VeilError::early_eof()).display(), "transport: transport I/O: early eof");
  EXPECT_EQ(MuxError::transport(VeilError::early_eof()).transport_source()->display(), "transport I/O: early eof");
  EXPECT_EQ(MuxError::closed().codec_source(), nullptr);
  EXPECT_EQ(MuxError::short_frame().display(), "short mux frame");
  EXPECT_EQ(MuxError::length_mismatch().debug(), "LengthMismatch");
  EXPECT_EQ(MuxError::codec(MuxCodecError::payload_too_large(7)).debug(), "Mux(PayloadTooLarge(7))");
  base::IoError io = MuxError::closed().to_io_error();
  EXPECT_EQ(io.kind(), base::IoErrorKind::BrokenPipe);
  EXPECT_EQ(io.display(), "dispatcher closed");
}

TEST(MuxWire, FramesTheClientWrites) {
  run_async_test(1, kWatchdog, []() -> awaitable<void> {
    auto [mux, peer] = co_await make_mux_pair();
    MuxStream s1 = co_await open_ok(mux, text("a"));
    MuxStream s3 = co_await open_ok(mux, text("b"));
    MuxStream s5 = co_await open_ok(mux, text("c"));
    EXPECT_EQ(s1.id(), 1u);
    EXPECT_EQ(s3.id(), 3u);
    EXPECT_EQ(s5.id(), 5u);
    EXPECT_EQ(mux.open_streams(), 3u);
    co_await peer.expect(1, kMuxFlagOpen, text("a"));
    co_await peer.expect(3, kMuxFlagOpen, text("b"));
    co_await peer.expect(5, kMuxFlagOpen, text("c"));

    EXPECT_TRUE((co_await s5.send({})).ok());  // writes nothing
    EXPECT_TRUE((co_await s5.send(text("abc"))).ok());
    Bytes raw(16);
    co_await asio::async_read(peer.end(), asio::buffer(raw), use_awaitable);
    EXPECT_EQ(base::to_hex(raw), "0c00000000000005010000000361" "6263");

    EXPECT_TRUE((co_await s5.close()).ok());
    EXPECT_TRUE((co_await s5.close()).ok());  // one FIN only
    s3 = MuxStream();                          // released without close: RST
    s5 = MuxStream();                          // released after close: nothing
    EXPECT_TRUE((co_await s1.close()).ok());
    s1 = MuxStream();
    EXPECT_EQ(mux.open_streams(), 0u);
    mux = MuxDispatcher();  // the last handle: the driver ends
    // (Frames of different streams keep no order among them.)
    auto rest = co_await peer.read_to_end();
    std::sort(rest.begin(), rest.end(), [](const RawFrame& x, const RawFrame& y) { return x.id < y.id; });
    EXPECT_EQ(rest, seq(RawFrame{1, kMuxFlagFin, {}}, RawFrame{3, kMuxFlagRst, {}}, RawFrame{5, kMuxFlagFin, {}}));
  });
}

TEST(MuxWire, EmptyDataFrameBothWays) {
  run_async_test(1, kWatchdog, []() -> awaitable<void> {
    auto [mux, peer] = co_await make_mux_pair();
    MuxStream s = co_await open_ok(mux, text("a"));
    co_await peer.expect(1, kMuxFlagOpen, text("a"));
    EXPECT_TRUE((co_await s.send_empty()).ok());
    Bytes raw(13);
    co_await asio::async_read(peer.end(), asio::buffer(raw), use_awaitable);
    EXPECT_EQ(base::to_hex(raw), "09000000" "00000001" "01" "00000000");
    // An empty DATA frame from the peer arrives as an empty Data event.
    co_await peer.send(1, kMuxFlagData, {});
    co_await peer.send(1, kMuxFlagData, text("x"));
    EXPECT_EQ(co_await s.recv(), data_event(""));
    EXPECT_EQ(co_await s.recv(), data_event("x"));

    MuxStream gone;
    auto closed = co_await gone.send_empty();
    CO_ASSERT(!closed.ok());
    EXPECT_EQ(closed.error().kind(), MuxError::Kind::Closed);
  });
}

TEST(MuxIds, IdentifiersAndLimits) {
  run_async_test(1, kWatchdog, []() -> awaitable<void> {
    MuxOptions o = test_options();
    o.max_streams = 2;
    auto [mux, peer] = co_await make_mux_pair(o);
    MuxStream a = co_await open_ok(mux);
    MuxStream b = co_await open_ok(mux);
    auto third = co_await mux.open_stream(text("x"));
    CO_ASSERT(!(third.ok()));
    EXPECT_EQ(third.error().display(), "per-connection stream limit reached");
    EXPECT_EQ(mux.open_streams(), 2u);
    a = MuxStream();
    EXPECT_EQ(mux.open_streams(), 1u);
    MuxStream c = co_await open_ok(mux);
    EXPECT_EQ(c.id(), 5u);
    mux.mark_dead();
    c = MuxStream();
    auto dead = co_await mux.open_stream(text("x"));
    CO_ASSERT(!(dead.ok()));
    EXPECT_EQ(dead.error().display(), "dispatcher closed");
    // Streams already open keep working while the driver runs.
    EXPECT_TRUE((co_await b.send(text("still"))).ok());
    b = MuxStream();
    mux = MuxDispatcher();
    auto frames = co_await peer.read_to_end();
    CO_ASSERT_EQ(frames.size(), 7u);
    EXPECT_NE(std::find(frames.begin(), frames.end(), RawFrame{5, kMuxFlagRst, {}}), frames.end());
    EXPECT_NE(std::find(frames.begin(), frames.end(), RawFrame{3, kMuxFlagData, text("still")}), frames.end());
  });
}

TEST(MuxIds, SaturatedCounterIsNeverReused) {
  run_async_test(1, kWatchdog, []() -> awaitable<void> {
    MuxOptions o = test_options();
    o.first_stream_id = 0xFFFFFFFD;
    auto [mux, peer] = co_await make_mux_pair(o);
    MuxStream a = co_await open_ok(mux);
    MuxStream b = co_await open_ok(mux);
    EXPECT_EQ(a.id(), 0xFFFFFFFDu);
    EXPECT_EQ(b.id(), 0xFFFFFFFFu);
    b = MuxStream();
    auto again = co_await mux.open_stream(text("x"));
    CO_ASSERT(!(again.ok()));
    EXPECT_EQ(again.error().display(), "dispatcher closed");
    EXPECT_FALSE(mux.alive());
    EXPECT_EQ(mux.open_streams(), 1u);
    a = MuxStream();
    mux = MuxDispatcher();
    auto frames = co_await peer.read_to_end();
    EXPECT_EQ(frames.size(), 4u);  // two OPENs, two RSTs
  });
}

// Frames from the peer and what the streams and the control receiver see.
TEST(MuxReceive, FlagCombinations) {
  run_async_test(1, kWatchdog, []() -> awaitable<void> {
    auto [mux, peer] = co_await make_mux_pair();
    MuxStream s1 = co_await open_ok(mux);
    MuxStream s3 = co_await open_ok(mux);
    co_await peer.send(1, kMuxFlagRst | kMuxFlagData, text("zz"));
    EXPECT_EQ(co_await s1.recv(), MuxEvent::reset());
    EXPECT_EQ(co_await s1.recv(), std::nullopt);
    EXPECT_EQ(mux.open_streams(), 1u);

    co_await peer.send(9, kMuxFlagData, text("unknown"));  // dropped, no reply
    co_await peer.send(3, kMuxFlagData | kMuxFlagFin, hex("78"));
    co_await peer.send(3, kMuxFlagData, {});
    co_await peer.send(3, kMuxFlagFin, {});
    co_await peer.send(3, 0x40, text("no flag"));
    EXPECT_EQ(co_await s3.recv(), MuxEvent::data_of(hex("78")));
    EXPECT_EQ(co_await s3.recv(), MuxEvent::fin());
    EXPECT_EQ(co_await s3.recv(), MuxEvent::data_of({}));
    EXPECT_EQ(co_await s3.recv(), MuxEvent::fin());

    co_await peer.send(0, kMuxFlagData, text("c1"));
    co_await peer.send(0, kMuxFlagData, {});
    co_await peer.send(0, kMuxFlagFin, text("ignored"));
    co_await peer.send(0, kMuxFlagRst | kMuxFlagOpen, text("ignored"));
    co_await peer.send(0, kMuxFlagData | kMuxFlagFin, text("c2"));
    EXPECT_EQ(co_await mux.recv_control(), text("c1"));
    EXPECT_EQ(co_await mux.recv_control(), text("c2"));
    EXPECT_TRUE((co_await mux.send_control(text("ctl"))).ok());

    s1 = MuxStream();  // already unregistered by the peer's RST: sends RST (nothing marks it otherwise)
    s3 = MuxStream();
    mux = MuxDispatcher();
    auto frames = co_await peer.read_to_end();
    std::vector<RawFrame> expect = seq(RawFrame{1, kMuxFlagOpen, text("req")}, RawFrame{3, kMuxFlagOpen, text("req")},
                                       RawFrame{0, kMuxFlagData, text("ctl")}, RawFrame{1, kMuxFlagRst, {}},
                                       RawFrame{3, kMuxFlagRst, {}});
    EXPECT_EQ(frames, expect);
  });
}

// Payload buffers handed back carry later frames: the same memory, holding
// exactly the new frame's bytes, also when it is longer than the frame the
// buffer last held. Small frames get buffers of their own.
TEST(MuxReceive, GivenBackBuffersCarryLaterFrames) {
  run_async_test(1, kWatchdog, []() -> awaitable<void> {
    auto [mux, peer] = co_await make_mux_pair();
    MuxStream s = co_await open_ok(mux);
    co_await peer.send(1, kMuxFlagData, Bytes(8192, 1));
    MuxItem first = co_await s.recv();
    CO_ASSERT(first.has_value());
    const std::uint8_t* buffer = first->data.data();
    s.give_back(std::move(first->data));

    struct Step {
      std::size_t size;
      std::uint8_t fill;
      bool reused;
    };
    for (const Step& step : {Step{4096, 2, true}, Step{8192, 3, true}, Step{100, 4, false}}) {
      SCOPED_TRACE(step.size);
      co_await peer.send(1, kMuxFlagData, Bytes(step.size, step.fill));
      MuxItem item = co_await s.recv();
      CO_ASSERT(item.has_value());
      EXPECT_EQ(item->data, Bytes(step.size, step.fill));
      EXPECT_EQ(item->data.data() == buffer, step.reused);
      if (step.reused) s.give_back(std::move(item->data));
    }
  });
}

// A sent payload's buffer, once its frame is written, is what the next
// payload_buffer hands out; the frame carries the bytes as they were sent.
TEST(MuxWrite, SentBuffersComeBackForLaterPayloads) {
  run_async_test(1, kWatchdog, []() -> awaitable<void> {
    auto [mux, peer] = co_await make_mux_pair();
    MuxStream s = co_await open_ok(mux);
    co_await peer.expect(1, kMuxFlagOpen, text("req"));
    Bytes payload = s.payload_buffer(8192);
    CO_ASSERT(payload.size() == 8192u);
    std::fill(payload.begin(), payload.end(), std::uint8_t{5});
    const std::uint8_t* buffer = payload.data();
    EXPECT_TRUE((co_await s.send(std::move(payload))).ok());
    co_await peer.expect(1, kMuxFlagData, Bytes(8192, 5));
    // Given back once the writer is done with it (a buffer that is not the
    // one sent is dropped again; the sent one cannot be freed meanwhile).
    EXPECT_TRUE(co_await yield_until([&] { return s.payload_buffer(4096).data() == buffer; }));
  });
}

// A buffer sent with a length carries only that many bytes, and comes back
// whole: a later payload of up to its size finds its bytes as they were,
// with nothing cleared.
TEST(MuxWrite, BufferSentWithALengthCarriesThoseBytesAndComesBackWhole) {
  run_async_test(1, kWatchdog, []() -> awaitable<void> {
    auto [mux, peer] = co_await make_mux_pair();
    MuxStream s = co_await open_ok(mux);
    co_await peer.expect(1, kMuxFlagOpen, text("req"));
    Bytes payload = s.payload_buffer(8192);
    std::fill(payload.begin(), payload.end(), std::uint8_t{5});
    std::fill_n(payload.begin(), 100, std::uint8_t{6});
    const std::uint8_t* buffer = payload.data();
    EXPECT_TRUE((co_await s.send(std::move(payload), 100)).ok());
    co_await peer.expect(1, kMuxFlagData, Bytes(100, 6));
    Bytes again;
    EXPECT_TRUE(co_await yield_until([&] {
      again = s.payload_buffer(8192);
      return again.data() == buffer;
    }));
    EXPECT_EQ(Bytes(again.begin() + 100, again.end()), Bytes(8092, 5));
    // No bytes send nothing; more than a frame holds fails that send only.
    EXPECT_TRUE((co_await s.send(Bytes(10, 1), 0)).ok());
    auto over = co_await s.send(Bytes(70000, 1), 65527);
    EXPECT_FALSE(over.ok());
    EXPECT_TRUE((co_await s.send(Bytes(70000, 2), 3)).ok());
    co_await peer.expect(1, kMuxFlagData, Bytes(3, 2));
  });
}

// Reads frames until the client's end closes, counting them.
awaitable<void> count_frames_to_end(RawPeer& peer, std::atomic<int>& count) {
  for (;;) {
    std::optional<RawFrame> frame = co_await peer.read();
    if (!frame) co_return;
    ++count;
  }
}

// Closes the peer's end on `strand`, where its reads run, so that the close
// never races a read.
awaitable<void> close_on(asio::strand<asio::any_io_executor> strand, RawPeer& peer) {
  co_await asio::co_spawn(
      strand,
      [&peer]() -> awaitable<void> {
        peer.close();
        co_return;
      },
      use_awaitable);
}

// A transport over a pipe that notes how many frames each write carries;
// writes wait while the gate is shut.
class GatedTransport final : public MuxTransport {
 public:
  // `writes` is shared: the driver may still write (its streams' RSTs) after
  // the test is done with it.
  GatedTransport(base::DuplexPipe end, std::shared_ptr<std::vector<std::size_t>> writes,
                 const asio::any_io_executor& ex)
      : inner_(std::move(end)), gate_(ex, std::chrono::steady_clock::time_point::max()), writes_(std::move(writes)) {}

  void open_gate() {
    shut_ = false;
    gate_.cancel();
  }

  awaitable<std::pair<std::error_code, std::size_t>> read_some(base::MutableByteSpan buf) override {
    co_return co_await inner_.read_some(buf);
  }
  awaitable<std::error_code> write_all(base::ByteSpan data) override {
    co_await wait(1);
    co_return co_await inner_.write_all(data);
  }
  awaitable<std::error_code> write_all_parts(base::ByteSpan head, base::ByteSpan body) override {
    co_await wait(1);
    co_return co_await inner_.write_all_parts(head, body);
  }
  awaitable<std::error_code> write_all_frames(std::span<const FrameParts> frames) override {
    co_await wait(frames.size());
    co_return co_await inner_.write_all_frames(frames);
  }
  void close() override {
    open_gate();
    inner_.close();
  }

 private:
  awaitable<void> wait(std::size_t frames) {
    writes_->push_back(frames);
    while (shut_) (void)co_await gate_.async_wait(asio::experimental::as_tuple(use_awaitable));
  }

  AsioMuxTransport<base::DuplexPipe> inner_;
  asio::steady_timer gate_;
  std::shared_ptr<std::vector<std::size_t>> writes_;
  bool shut_ = true;
};

// A dispatcher over a gated transport, its raw peer, and the frame counts of
// the transport's writes. The gate starts shut.
struct GatedMux {
  std::shared_ptr<std::vector<std::size_t>> writes;
  GatedTransport* transport;
  MuxDispatcher mux;
  RawPeer peer;
};

awaitable<GatedMux> make_gated_mux(MuxOptions options = test_options()) {
  auto ex = co_await asio::this_coro::executor;
  auto [client_end, peer_end] = base::make_duplex_pipe(ex);
  auto writes = std::make_shared<std::vector<std::size_t>>();
  auto owned = std::make_unique<GatedTransport>(std::move(client_end), writes, ex);
  GatedTransport* transport = owned.get();
  MuxDispatcher mux = MuxDispatcher::create(ex, std::move(owned), options);
  co_return GatedMux{std::move(writes), transport, std::move(mux), RawPeer(std::move(peer_end))};
}

// Frames queued while a write is under way leave together in the next
// write; each stream's in the order it queued them.
TEST(MuxWrite, FramesQueuedWhileTheWriterIsBusyLeaveTogetherInOrder) {
  run_async_test(1, kWatchdog, []() -> awaitable<void> {
    auto [writes, transport, mux, peer] = co_await make_gated_mux();
    MuxStream a = co_await open_ok(mux);
    // The writer takes OPEN 1 and waits at the gate with it.
    CO_ASSERT(co_await yield_until([&] { return writes->size() == 1; }));
    EXPECT_TRUE((co_await a.send(text("one"))).ok());
    EXPECT_TRUE((co_await a.send(text("two"))).ok());
    {
      MuxStream b = co_await open_ok(mux, text("req-b"));
      EXPECT_TRUE((co_await b.send(text("three"))).ok());
    }  // released: RST 3 is queued behind its data
    EXPECT_TRUE((co_await a.send(text("four"))).ok());
    transport->open_gate();
    const std::vector<RawFrame> want_1 =
        seq(RawFrame{1, kMuxFlagOpen, text("req")}, RawFrame{1, kMuxFlagData, text("one")},
            RawFrame{1, kMuxFlagData, text("two")}, RawFrame{1, kMuxFlagData, text("four")});
    const std::vector<RawFrame> want_3 = seq(RawFrame{3, kMuxFlagOpen, text("req-b")},
                                             RawFrame{3, kMuxFlagData, text("three")}, RawFrame{3, kMuxFlagRst, {}});
    std::vector<RawFrame> got_1, got_3;
    for (int i = 0; i < 7; ++i) {
      std::optional<RawFrame> f = co_await peer.read();
      CO_ASSERT(f.has_value());
      (f->id == 1 ? got_1 : got_3).push_back(std::move(*f));
    }
    EXPECT_EQ(got_1, want_1);
    EXPECT_EQ(got_3, want_3);
    EXPECT_EQ(*writes, (std::vector<std::size_t>{1, 6}));
  });
}

struct BacklogCase {
  const char* name;
  int busy_streams;
  int frames_each;  // queued by each busy stream while the writer is held
  std::size_t frame_len;
  int most_before;  // busy frames that may leave before the small one
};

class SmallFrameBehindBacklog : public ::testing::TestWithParam<BacklogCase> {};

// Busy streams queue a backlog while the writer is held up; then a quiet
// stream queues one small frame. It leaves before the backlog: busy streams
// that have sent before, at once; ones that have only just opened, after one
// turn (about one full frame) of each.
TEST_P(SmallFrameBehindBacklog, LeavesWithinBound) {
  const BacklogCase c = GetParam();
  run_async_test(1, kWatchdog, [c]() -> awaitable<void> {
    base::ManualClock clock;
    MuxOptions o = test_options();
    o.clock = &clock;
    o.max_streams = 16;
    auto [writes, transport, mux, peer] = co_await make_gated_mux(o);
    MuxStream quiet = co_await open_ok(mux);  // id 1: its OPEN waits at the gate
    CO_ASSERT(co_await yield_until([&] { return writes->size() == 1; }));
    std::vector<MuxStream> busy;
    for (int i = 0; i < c.busy_streams; ++i) busy.push_back(co_await open_ok(mux));
    for (int f = 0; f < c.frames_each; ++f) {
      for (MuxStream& s : busy) EXPECT_TRUE((co_await s.send(Bytes(c.frame_len, 7))).ok());
    }
    EXPECT_TRUE((co_await quiet.send(text("keystroke"))).ok());
    transport->open_gate();
    int before = 0;
    for (;;) {
      std::optional<RawFrame> f = co_await peer.read();
      CO_ASSERT(f.has_value());
      if (f->id == 1 && f->flags == kMuxFlagData) {
        EXPECT_EQ(f->payload, text("keystroke"));
        break;
      }
      if (f->flags == kMuxFlagData) ++before;
    }
    EXPECT_LE(before, c.most_before) << "busy frames written before the small one";
    // Everything else still arrives, each stream's frames in order.
    quiet = MuxStream();
    busy.clear();
    mux = MuxDispatcher();
    int rest = 0;
    for (const RawFrame& f : co_await peer.read_to_end()) {
      if (f.flags == kMuxFlagData) ++rest;
    }
    EXPECT_EQ(rest + before, c.busy_streams * c.frames_each);
  });
}

// Streams open one after the other: the quiet one first, so its OPEN holds
// the writer at the gate, and the busy ones queue their OPEN and frames
// behind it. Their OPEN and frames fit their own queues (eight places each).
INSTANTIATE_TEST_SUITE_P(Table, SmallFrameBehindBacklog,
                         ::testing::Values(BacklogCase{"one_stream_full_frames", 1, 7, kMaxMuxPayload, 1},
                                           BacklogCase{"four_streams_full_frames", 4, 7, kMaxMuxPayload, 4},
                                           // A turn of small frames is cut short by what the
                                           // writer holds of a stream at a time (four frames).
                                           BacklogCase{"three_streams_small_frames", 3, 7, 4000, 3 * 4}),
                         [](const auto& info) { return std::string(info.param.name); });

awaitable<void> send_many(MuxStream& s, int frames, int& sent) {
  for (int i = 0; i < frames; ++i) {
    if (!(co_await s.send(Bytes(1000, 1))).ok()) co_return;
    ++sent;
  }
}

// A stream that has filled its own queue waits for room; another stream's
// frame still goes in at once and leaves first.
TEST(MuxWrite, AFullStreamDoesNotHoldBackAnother) {
  run_async_test(1, kWatchdog, []() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [writes, transport, mux, peer] = co_await make_gated_mux();
    MuxStream bulk = co_await open_ok(mux);  // id 1
    MuxStream quiet = co_await open_ok(mux);  // id 3
    CO_ASSERT(co_await yield_until([&] { return writes->size() == 1; }));
    // The bulk stream sends until its send has to wait.
    int sent = 0;
    auto filler = velt::testing::spawn(ex, send_many(bulk, 100, sent));
    CO_ASSERT(co_await yield_until([&] { return sent > 0; }));
    // The quiet stream's send completes although the bulk stream waits.
    auto small = velt::testing::spawn(ex, quiet.send(text("ping")));
    CO_ASSERT(co_await yield_until([&] { return small.done(); }, std::chrono::seconds(5)));
    EXPECT_TRUE((co_await small.join()).ok());
    EXPECT_LT(sent, 100) << "the bulk stream's own queue never filled";
    transport->open_gate();
    int bulk_before = 0;
    for (;;) {
      std::optional<RawFrame> f = co_await peer.read();
      CO_ASSERT(f.has_value());
      if (f->id == 3 && f->flags == kMuxFlagData) break;
      if (f->flags == kMuxFlagData) ++bulk_before;
    }
    // At most what the writer had taken of the bulk stream when it saw the
    // small frame (four frames).
    EXPECT_LE(bulk_before, 4);
    // The bulk stream's frames all follow.
    int bulk_after = 0;
    while (bulk_before + bulk_after < 100) {
      std::optional<RawFrame> f = co_await peer.read();
      CO_ASSERT(f.has_value());
      if (f->id == 1 && f->flags == kMuxFlagData) ++bulk_after;
    }
    co_await filler.join();
    EXPECT_EQ(sent, 100);
  });
}

TEST(MuxReceive, PeerOpenedStreams) {
  run_async_test(1, kWatchdog, []() -> awaitable<void> {
    MuxOptions o = test_options();
    o.max_streams = 4;
    o.incoming_queue = 2;
    auto [mux, peer] = co_await make_mux_pair(o);
    MuxStream mine = co_await open_ok(mux);                          // id 1
    co_await peer.send(1, kMuxFlagOpen, text("clash"));              // id in use: refused
    co_await peer.send(2, kMuxFlagOpen | kMuxFlagData, text("p2"));  // parked
    co_await peer.send(4, kMuxFlagOpen, text("p4"));                 // parked
    co_await peer.send(6, kMuxFlagOpen, text("p6"));                 // incoming queue full: refused
    co_await peer.send(2, kMuxFlagData, text("to p2"));
    co_await peer.expect(1, kMuxFlagOpen, text("req"));
    co_await peer.expect(1, kMuxFlagRst);
    co_await peer.expect(6, kMuxFlagRst);
    EXPECT_EQ(mux.open_streams(), 3u);

    auto p2 = co_await mux.accept_stream();
    CO_ASSERT(p2.has_value());
    EXPECT_EQ(p2->id(), 2u);
    EXPECT_EQ(p2->open_payload(), text("p2"));
    EXPECT_EQ(co_await p2->recv(), data_event("to p2"));  // the DATA bit of the OPEN frame was not acted on
    EXPECT_TRUE((co_await p2->send(text("back"))).ok());
    co_await peer.expect(2, kMuxFlagData, text("back"));

    // Beyond max_streams (4: ids 1, 2, 4 and 8).
    co_await peer.send(8, kMuxFlagOpen, text("p8"));
    co_await peer.send(10, kMuxFlagOpen, text("p10"));
    co_await peer.expect(10, kMuxFlagRst);
    EXPECT_EQ(mux.open_streams(), 4u);
    auto busy = co_await mux.open_stream(text("x"));
    EXPECT_FALSE(busy.ok());

    p2.reset();
    mine = MuxStream();
    mux = MuxDispatcher();  // parked p4 and p8 are released with it
    // One RST for each stream (streams' frames keep no order among them).
    auto frames = co_await peer.read_to_end();
    std::vector<std::uint32_t> reset_ids;
    for (const RawFrame& f : frames) {
      EXPECT_EQ(f.flags, kMuxFlagRst);
      reset_ids.push_back(f.id);
    }
    std::sort(reset_ids.begin(), reset_ids.end());
    EXPECT_EQ(reset_ids, (std::vector<std::uint32_t>{1, 2, 4, 8}));
  });
}

TEST(MuxReceive, ControlFloodDoesNotStallStreams) {
  run_async_test(1, kWatchdog, []() -> awaitable<void> {
    velt::testing::CapturedOutput capture;
    auto [mux, peer] = co_await make_mux_pair();
    MuxStream s = co_await open_ok(mux);
    for (int i = 0; i < 40; ++i) co_await peer.send(0, kMuxFlagData, text("stat" + std::to_string(i)));
    co_await peer.send(1, kMuxFlagData, text("after"));
    EXPECT_EQ(co_await s.recv(), data_event("after"));
    const std::string warnings = capture.err();
    EXPECT_EQ(warnings, "warn: mux control queue full; dropping control messages from the server\n");
    peer.close();
    int got = 0;
    while (auto m = co_await mux.recv_control()) {
      EXPECT_EQ(*m, text("stat" + std::to_string(got)));
      ++got;
    }
    EXPECT_EQ(got, 16);
  });
}

TEST(MuxReceive, TimedReceiveLosesNothing) {
  run_async_test(2, kWatchdog, []() -> awaitable<void> {
    auto [mux, peer] = co_await make_mux_pair();
    MuxStream s = co_await open_ok(mux);
    auto r = co_await s.recv_for(std::chrono::milliseconds(30));
    EXPECT_EQ(r.status, ReceiveStatus::TimedOut);
    for (int i = 0; i < 200; ++i) co_await peer.send(1, kMuxFlagData, text(std::to_string(i)));
    int next = 0;
    while (next < 200) {
      auto got = co_await s.recv_for(std::chrono::microseconds(50));
      if (got.status == ReceiveStatus::TimedOut) continue;
      CO_ASSERT_EQ(got.status, ReceiveStatus::Item);
      EXPECT_EQ(*got.item, data_event(std::to_string(next)));
      ++next;
    }
    EXPECT_EQ(mux.buffered_bytes(), 0u);
    peer.close();
    EXPECT_EQ(co_await s.recv(), MuxEvent::reset());
    auto end = co_await s.recv_for(std::chrono::seconds(5));
    EXPECT_EQ(end.status, ReceiveStatus::Ended);
  });
}

// Each way a connection can die: streams get Reset then nothing, every
// operation fails with Closed, nothing hangs.
TEST(MuxDeath, EveryStreamIsReleased) {
  struct Case {
    const char* name;
    Bytes wire;  // sent by the peer, then the peer closes (unless keep_open)
    bool keep_open;
  };
  const Case cases[] = {
      {"8-byte frame", hex("08000000" "0000000101000000"), true},
      {"10 bytes declaring 2", hex("0a000000" "00000001010000000200"), true},
      {"transport sum above 65535", hex("ffff0100"), true},
      {"empty transport frame", hex("00000000"), true},
      {"close inside a frame", hex("20000000" "0000000101"), false},
      {"close", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async_test(2, kWatchdog, [&c]() -> awaitable<void> {
      auto [mux, peer] = co_await make_mux_pair();
      MuxStream s1 = co_await open_ok(mux);
      MuxStream s3 = co_await open_ok(mux);
      // Once the OPENs are out the writer is idle, so the connection ends
      // through the reader.
      co_await peer.expect(1, kMuxFlagOpen, text("req"));
      co_await peer.expect(3, kMuxFlagOpen, text("req"));
      co_await peer.send(1, kMuxFlagData, text("q"));
      co_await peer.send_raw(c.wire);
      if (!c.keep_open) peer.close();
      { auto first = co_await s1.recv(); EXPECT_EQ(first, data_event("q")) << c.name; }
      EXPECT_EQ(co_await s1.recv(), MuxEvent::reset());
      EXPECT_EQ(co_await s1.recv(), std::nullopt);
      EXPECT_EQ(co_await s3.recv(), MuxEvent::reset());
      EXPECT_EQ(co_await s3.recv(), std::nullopt);
      EXPECT_TRUE(co_await yield_until([&] { return mux.driver_ended(); }));
      EXPECT_FALSE(mux.alive());
      EXPECT_EQ(mux.open_streams(), 0u);
      EXPECT_EQ(mux.buffered_bytes(), 0u);
      auto sent = co_await s3.send(text("late"));
      CO_ASSERT(!(sent.ok()));
      EXPECT_EQ(sent.error().display(), "dispatcher closed");
      EXPECT_FALSE((co_await s3.close()).ok());
      EXPECT_FALSE((co_await mux.send_control(text("x"))).ok());
      auto opened = co_await mux.open_stream(text("x"));
      CO_ASSERT(!(opened.ok()));
      EXPECT_EQ(opened.error().display(), "dispatcher closed");
      EXPECT_EQ(co_await mux.recv_control(), std::nullopt);
      EXPECT_EQ(co_await mux.accept_stream(), std::nullopt);
    });
  }
}

TEST(MuxWrite, OversizedPayloadFailsOnlyThatSend) {
  run_async_test(1, kWatchdog, []() -> awaitable<void> {
    auto [mux, peer] = co_await make_mux_pair();
    MuxStream s = co_await open_ok(mux);
    co_await peer.expect(1, kMuxFlagOpen, text("req"));
    EXPECT_TRUE((co_await s.send(Bytes(65526, 0xab))).ok());
    Bytes head(4);
    co_await asio::async_read(peer.end(), asio::buffer(head), use_awaitable);
    EXPECT_EQ(base::to_hex(head), "ffff0000");
    Bytes body(65535);
    co_await asio::async_read(peer.end(), asio::buffer(body), use_awaitable);
    auto over = co_await s.send(Bytes(65527, 0xab));
    CO_ASSERT(!(over.ok()));
    EXPECT_EQ(over.error().display(), "mux encode/decode: mux payload too large: 65527 bytes");
    EXPECT_FALSE((co_await mux.send_control(Bytes(65527, 1))).ok());
    EXPECT_TRUE(mux.alive());
    EXPECT_TRUE((co_await s.send(text("fine"))).ok());
    co_await peer.expect(1, kMuxFlagData, text("fine"));
  });
}

TEST(MuxWrite, KeepaliveOnSchedule) {
  base::ManualClock clock;
  run_async_test(1, kWatchdog, [&clock]() -> awaitable<void> {
    MuxOptions o;
    o.clock = &clock;
    auto [mux, peer] = co_await make_mux_pair(o);
    const std::string keepalive = "09000000" "0000000001" "00000000";
    for (int tick = 0; tick < 3; ++tick) {
      EXPECT_TRUE(co_await yield_until([&] { return clock.pending_alarms() > 0; }));
      clock.advance(std::chrono::seconds(14));
      co_await sleep_ms(5);
      EXPECT_EQ(peer.end().readable(), 0u) << "tick " << tick << " came early";
      clock.advance(std::chrono::seconds(1));
      EXPECT_TRUE(co_await yield_until([&] { return peer.end().readable() >= 13; }));
      Bytes raw(13);
      co_await asio::async_read(peer.end(), asio::buffer(raw), use_awaitable);
      EXPECT_EQ(base::to_hex(raw), keepalive);
    }
  });
}

// Kept buffers go at the keepalive tick that finds none of them taken since
// the tick before: a connection that went quiet holds none.
TEST(MuxWrite, QuietConnectionsLetTheirSpareBuffersGo) {
  base::ManualClock clock;
  run_async_test(1, kWatchdog, [&clock]() -> awaitable<void> {
    MuxOptions o;
    o.clock = &clock;
    auto [mux, peer] = co_await make_mux_pair(o);
    MuxStream s = co_await open_ok(mux);
    co_await peer.expect(1, kMuxFlagOpen, text("req"));
    auto tick = [&]() -> awaitable<void> {
      EXPECT_TRUE(co_await yield_until([&] { return clock.pending_alarms() > 0; }));
      clock.advance(std::chrono::seconds(15));
      // The tick's keepalive: the tick has run.
      std::optional<RawFrame> keepalive = co_await peer.read(true);
      EXPECT_TRUE(keepalive && keepalive->id == 0 && keepalive->payload.empty());
    };
    for (int i = 0; i < 2; ++i) {  // the second frame takes the buffer the first gave back
      co_await peer.send(1, kMuxFlagData, Bytes(8192, 1));
      MuxItem item = co_await s.recv();
      CO_ASSERT(item.has_value());
      s.give_back(std::move(item->data));
    }
    EXPECT_EQ(mux.spare_buffers(), 1u);
    co_await tick();
    EXPECT_EQ(mux.spare_buffers(), 1u) << "taken since the last tick";
    co_await tick();
    EXPECT_EQ(mux.spare_buffers(), 0u);
  });
}

// A stream that never reads holds exactly its budget; the next frame stalls
// the reader (other streams included) until data is taken.
TEST(MuxBudget, StreamBudgetStallsTheConnection) {
  for (bool release_instead : {false, true}) {
    SCOPED_TRACE(release_instead ? "released while the reader waits" : "read while the reader waits");
    run_async_test(2, kWatchdog, [release_instead]() -> awaitable<void> {
      auto [mux, peer] = co_await make_mux_pair();
      MuxStream a = co_await open_ok(mux);
      MuxStream b = co_await open_ok(mux);
      for (int i = 0; i < 32; ++i) co_await peer.send(1, kMuxFlagData, Bytes(32768, 7));
      EXPECT_TRUE(co_await yield_until([&] { return mux.buffered_bytes() == 1048576; }));
      co_await peer.send(1, kMuxFlagData, Bytes(32768, 8));
      co_await peer.send(3, kMuxFlagData, text("b"));
      auto r = co_await b.recv_for(std::chrono::milliseconds(100));
      EXPECT_EQ(r.status, ReceiveStatus::TimedOut);
      EXPECT_EQ(mux.buffered_bytes(), 1048576u);
      if (release_instead) {
        a = MuxStream();
        EXPECT_EQ(co_await b.recv(), data_event("b"));
        EXPECT_EQ(mux.buffered_bytes(), 0u);
      } else {
        EXPECT_EQ(co_await a.recv(), MuxEvent::data_of(Bytes(32768, 7)));
        EXPECT_EQ(co_await b.recv(), data_event("b"));
        EXPECT_EQ(mux.buffered_bytes(), 1048576u);
        int frames = 0;
        while (mux.buffered_bytes() > 0) {
          auto e = co_await a.recv();
          CO_ASSERT(e.has_value());
          ++frames;
        }
        EXPECT_EQ(frames, 32);
      }
      EXPECT_EQ(mux.buffered_bytes(), 0u);
    });
  }
}

TEST(MuxBudget, ConnectionBudget) {
  run_async_test(2, kWatchdog, []() -> awaitable<void> {
    MuxOptions o = test_options();
    o.stream_budget = 1000;
    o.connection_budget = 2500;
    auto [mux, peer] = co_await make_mux_pair(o);
    MuxStream s1 = co_await open_ok(mux);
    MuxStream s3 = co_await open_ok(mux);
    MuxStream s5 = co_await open_ok(mux);
    for (std::uint32_t id : {1u, 3u, 5u}) co_await peer.send(id, kMuxFlagData, Bytes(1000, 1));
    EXPECT_TRUE(co_await yield_until([&] { return mux.buffered_bytes() == 2000; }));
    auto r = co_await s5.recv_for(std::chrono::milliseconds(50));
    EXPECT_EQ(r.status, ReceiveStatus::TimedOut);
    EXPECT_EQ((co_await s1.recv())->data.size(), 1000u);
    EXPECT_EQ((co_await s5.recv())->data.size(), 1000u);
    EXPECT_EQ(mux.buffered_bytes(), 1000u);
  });
}

// The RST of a released stream survives a full command queue.
TEST(MuxRelease, ResetSurvivesAFullCommandQueue) {
  run_async_test(2, kWatchdog, []() -> awaitable<void> {
    MuxOptions o = test_options();
    o.command_queue = 2;
    auto [mux, peer] = co_await make_mux_pair(o);
    MuxStream a = co_await open_ok(mux);
    MuxStream b = co_await open_ok(mux);
    std::atomic<int> sent{0};
    auto ex = co_await asio::this_coro::executor;
    // The peer does not read: the pipe fills, the writer blocks, and the
    // streams' own queues fill.
    asio::co_spawn(
        ex,
        [&a, &sent]() -> awaitable<void> {
          for (int i = 0; i < 20; ++i) {
            if ((co_await a.send(Bytes(30000, 1))).ok()) ++sent;
          }
        },
        asio::detached);
    // Seven frames fill b's own queue whenever its OPEN is still in it
    // (eight places), and never make it wait.
    for (int i = 0; i < 7; ++i) EXPECT_TRUE((co_await b.send(Bytes(10, 2))).ok());
    co_await sleep_ms(100);
    EXPECT_LT(sent.load(), 20);
    b = MuxStream();  // its RST may not fit its queue now
    std::vector<RawFrame> frames;
    while (frames.size() < 40) {
      auto f = co_await peer.read();
      if (!f) break;
      frames.push_back(std::move(*f));
      if (frames.back().id == 3 && frames.back().flags == kMuxFlagRst) break;
    }
    int resets = 0;
    for (const auto& f : frames) resets += (f.id == 3 && f.flags == kMuxFlagRst);
    EXPECT_EQ(resets, 1);
    // The rest of a's frames still arrive.
    auto peer_strand = asio::make_strand(ex);
    std::atomic<int> drained{0};
    auto drain = velt::testing::spawn(peer_strand, count_frames_to_end(peer, drained));
    EXPECT_TRUE(co_await yield_until([&] { return sent.load() == 20; }));
    co_await close_on(peer_strand, peer);
    co_await drain.join();
  });
}

// A stream released while its OPEN still waits in a full command queue: its
// RST must not overtake the OPEN (the peer would drop the RST for an unknown
// stream, then open the stream and keep it forever).
TEST(MuxRelease, ResetNeverOvertakesItsOwnOpen) {
  run_async_test(2, kWatchdog, []() -> awaitable<void> {
    MuxOptions o = test_options();
    o.command_queue = 2;
    auto [mux, peer] = co_await make_mux_pair(o);
    std::optional<MuxStream> a = co_await open_ok(mux);
    auto ex = co_await asio::this_coro::executor;
    // The peer does not read. OPEN 1 and two frames fill the pipe's 65536
    // bytes and block the writer in the third; two more fill the queue.
    std::atomic<int> sent{0};
    asio::co_spawn(
        ex,
        [&a, &sent]() -> awaitable<void> {
          for (int i = 0; i < 5; ++i) {
            if ((co_await a->send(Bytes(30000, 1))).ok()) ++sent;
          }
        },
        asio::detached);
    CO_ASSERT(co_await yield_until([&] { return sent.load() == 5; }));
    // B's OPEN waits for room; reading two frames lets the writer finish the
    // third, take the fourth (room for the OPEN) and block again in it.
    using Opened = std::optional<base::Result<MuxStream, MuxError>>;
    auto opening = velt::testing::spawn(ex, [&mux]() -> awaitable<Opened> {
      co_return co_await mux.open_stream(text("req-b"));
    }());
    co_await peer.expect(1, kMuxFlagOpen, text("req"));
    co_await peer.expect(1, kMuxFlagData, Bytes(30000, 1));
    CO_ASSERT(co_await yield_until([&] { return opening.done(); }));
    Opened b = co_await opening.join();
    CO_ASSERT(b && b->ok());
    EXPECT_EQ((*b)->id(), 3u);
    { MuxStream released = std::move(**b); }  // the queue is full: the RST cannot be queued now
    a.reset();
    mux = MuxDispatcher();  // the last handle: the driver ends after writing what is queued
    std::vector<RawFrame> frames = co_await peer.read_to_end();
    int open_at = -1;
    int reset_at = -1;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].id == 3 && frames[i].flags == kMuxFlagOpen && open_at < 0) open_at = static_cast<int>(i);
      if (frames[i].id == 3 && frames[i].flags == kMuxFlagRst && reset_at < 0) reset_at = static_cast<int>(i);
    }
    // Either neither left (the stream never reached the peer), or the RST
    // follows its OPEN.
    if (open_at < 0) {
      EXPECT_LT(reset_at, 0) << "RST 3 sent without OPEN 3";
    } else {
      EXPECT_GT(reset_at, open_at) << "OPEN 3 at " << open_at << ", RST 3 at " << reset_at;
    }
  });
}

TEST(MuxRelease, LastHandleEndsTheDriver) {
  run_async_test(1, kWatchdog, []() -> awaitable<void> {
    auto [mux, peer] = co_await make_mux_pair();
    MuxStream s = co_await open_ok(mux);
    MuxDispatcher copy = mux;
    mux = MuxDispatcher();
    EXPECT_TRUE((co_await copy.send_control(text("hi"))).ok());
    copy = MuxDispatcher();
    EXPECT_TRUE((co_await s.send(text("last"))).ok());
    s = MuxStream();  // the last handle
    // Everything queued leaves; the control message on a stream of its own,
    // which had sent nothing before, first.
    auto frames = co_await peer.read_to_end();
    EXPECT_EQ(frames, seq(RawFrame{0, kMuxFlagData, text("hi")}, RawFrame{1, kMuxFlagOpen, text("req")},
                          RawFrame{1, kMuxFlagData, text("last")}, RawFrame{1, kMuxFlagRst, {}}));
  });
}

// What a connection is given to hold stays until the connection is gone:
// its driver has ended and no handle or stream remains, whichever of them
// goes last.
TEST(MuxRelease, HeldUntilTheConnectionIsGone) {
  enum class Last { Handle, Stream, HandleAfterThePeerClosed };
  struct Case {
    const char* name;
    Last last;
  };
  const Case cases[] = {
      {"the last handle ends the driver", Last::Handle},
      {"a stream outlives every handle", Last::Stream},
      {"a handle outlives the driver the peer ended", Last::HandleAfterThePeerClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async_test(1, kWatchdog, [&c]() -> awaitable<void> {
      auto [mux, peer] = co_await make_mux_pair();
      auto held = std::make_shared<int>(7);
      const std::weak_ptr<int> watched = held;
      mux.hold_until_gone(std::move(held));
      mux.hold_until_gone(nullptr);  // a second hold changes nothing for the first
      switch (c.last) {
        case Last::Handle: {
          EXPECT_TRUE((co_await mux.send_control(text("hi"))).ok());
          co_await peer.expect(0, kMuxFlagData, text("hi"));
          EXPECT_FALSE(watched.expired());
          mux = MuxDispatcher();
          (void)co_await peer.read_to_end();
          break;
        }
        case Last::Stream: {
          MuxStream s = co_await open_ok(mux);
          co_await peer.expect(1, kMuxFlagOpen, text("req"));
          mux = MuxDispatcher();
          EXPECT_TRUE((co_await s.send(text("x"))).ok());
          co_await peer.expect(1, kMuxFlagData, text("x"));
          EXPECT_FALSE(watched.expired());
          s = MuxStream();
          (void)co_await peer.read_to_end();
          break;
        }
        case Last::HandleAfterThePeerClosed: {
          peer.close();
          EXPECT_TRUE(co_await yield_until([&] { return mux.driver_ended(); }));
          EXPECT_FALSE(watched.expired());
          mux = MuxDispatcher();
          break;
        }
      }
      EXPECT_TRUE(co_await yield_until([&] { return watched.expired(); }));
    });
  }
}

// Opens racing with the connection's death: every stream that opened ends,
// nothing leaks, nothing hangs.
TEST(MuxRace, OpenVersusDeath) {
  run_async_test(4, std::chrono::milliseconds(120000), []() -> awaitable<void> {
    std::mt19937 rng(1214);
    auto ex = co_await asio::this_coro::executor;
    int opened_total = 0;
    for (int round = 0; round < 1000; ++round) {
      MuxPair pair = co_await make_mux_pair();
      std::atomic<int> finished{0};
      std::atomic<int> opened{0};
      constexpr int kOpeners = 6;
      for (int i = 0; i < kOpeners; ++i) {
        asio::co_spawn(
            ex,
            [mux = pair.mux, &finished, &opened]() mutable -> awaitable<void> {
              auto r = co_await mux.open_stream(text("o"));
              if (r.ok()) {
                ++opened;
                for (;;) {
                  MuxItem item = co_await r->recv();
                  if (!item) break;
                  EXPECT_EQ(item->kind, MuxEvent::Kind::Reset);
                }
              } else {
                EXPECT_TRUE(r.error().kind() == MuxError::Kind::Closed ||
                            r.error().kind() == MuxError::Kind::TooManyStreams);
              }
              ++finished;
            },
            asio::detached);
      }
      asio::steady_timer t(ex, std::chrono::microseconds(rng() % 200));
      co_await t.async_wait(use_awaitable);
      pair.peer.close();
      while (finished.load() < kOpeners) co_await sleep_ms(1);
      EXPECT_TRUE(co_await yield_until([&] { return pair.mux.driver_ended(); }));
      EXPECT_EQ(pair.mux.open_streams(), 0u);
      opened_total += opened.load();
      if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(opened_total, 0);
  });
}

// The last handle goes away on one thread just as the writer, on another,
// comes back from writing the RST of the stream released before it. The stop
// wakes the writer with an empty command, which the writer may take off its
// queue as it looks for frames; it must then still see the stop rather than
// wait for another wake-up, and the driver must end. The moment of the
// release varies from round to round; each round waits for the end on its
// own, so a hang fails the round that hung.
TEST(MuxRace, LastHandleGoesAsTheWriterFinishesAWrite) {
  // Three threads: the writer, the peer and this body each get one, so that
  // the release can land while the writer runs.
  run_async_test(3, std::chrono::milliseconds(120000), []() -> awaitable<void> {
    std::mt19937 rng(2718);
    auto ex = co_await asio::this_coro::executor;
    for (int round = 0; round < 4000; ++round) {
      MuxPair pair = co_await make_mux_pair();
      MuxStream s = co_await open_ok(pair.mux);
      auto peer_strand = asio::make_strand(ex);
      std::atomic<int> frames_back{0};
      auto reader = velt::testing::spawn(peer_strand, count_frames_to_end(pair.peer, frames_back));
      // This thread watches without yielding, so that it acts within
      // nanoseconds of the peer seeing a frame.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      auto watch_for = [&](int frames) {
        while (frames_back.load() < frames && std::chrono::steady_clock::now() < give_up) {
        }
      };
      watch_for(1);  // OPEN 1 has left
      s = MuxStream();
      watch_for(2);  // RST 1 has left: the writer is on its way back
      for (unsigned spin = rng() % 3000; spin > 0; --spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      pair.mux = MuxDispatcher();  // the last handle
      bool ended = true;
      try {
        co_await reader.join(std::chrono::seconds(10));
      } catch (const std::runtime_error&) {
        ended = false;
      }
      EXPECT_TRUE(ended) << "round " << round << ": the driver did not end";
      if (!ended) {
        // Ends the peer's side, so that nothing outlives the round.
        co_await close_on(peer_strand, pair.peer);
        co_await reader.join();
        break;
      }
    }
  });
}

// Open, use and release 10^4 streams against a peer that floods each one.
TEST(MuxRelease, ChurnLeavesNothingBehind) {
  run_async_test(2, std::chrono::milliseconds(120000), []() -> awaitable<void> {
    MuxOptions o = test_options();
    o.max_streams = 4;
    auto [mux, peer] = co_await make_mux_pair(o);
    auto ex = co_await asio::this_coro::executor;
    // Joined before the body ends: it uses `peer`, which lives in this frame.
    // The sync stream's frames may overtake the OPENs of streams released
    // before (streams' frames keep no order among them), so the peer may
    // still answer one when the client's end closes.
    auto answering = velt::testing::spawn(ex, [](RawPeer& peer) -> awaitable<void> {
      try {
        while (auto f = co_await peer.read()) {
          if (f->flags == kMuxFlagOpen) {
            co_await peer.send(f->id, kMuxFlagData, Bytes(100, 1));
            co_await peer.send(f->id, kMuxFlagData | kMuxFlagFin, Bytes(50, 2));
          } else if (f->flags == kMuxFlagData && f->payload == text("sync")) {
            co_await peer.send(f->id, kMuxFlagData, text("ack"));
          }
        }
      } catch (const std::system_error&) {
        // The client's end closed while the peer answered.
      }
    }(peer));
    for (int i = 0; i < 10000; ++i) {
      MuxStream s = co_await open_ok(mux);
      if (i % 3 == 1) {
        EXPECT_EQ((co_await s.recv())->data.size(), 100u);
      } else if (i % 3 == 2) {
        co_await s.close();
      }
    }
    MuxStream sync = co_await open_ok(mux);
    co_await sync.send(text("sync"));
    for (;;) {
      auto e = co_await sync.recv();
      CO_ASSERT(e.has_value());
      if (e->data == text("ack")) break;
    }
    sync = MuxStream();
    EXPECT_EQ(mux.open_streams(), 0u);
    EXPECT_EQ(mux.buffered_bytes(), 0u);
    mux = MuxDispatcher();  // ends the driver, and with it the peer's reading
    co_await answering.join();
  });
}

// The test's server side: takes every stream the client opens and echoes it
// until the client's FIN, then sends its own.
awaitable<void> echo_server(MuxDispatcher server) {
  auto ex = co_await asio::this_coro::executor;
  while (auto s = co_await server.accept_stream()) {
    asio::co_spawn(
        ex,
        [](MuxStream st) -> awaitable<void> {
          while (auto e = co_await st.recv()) {
            if (e->kind != MuxEvent::Kind::Data) break;
            auto sent = co_await st.send(std::move(e->data));
            if (!sent.ok()) break;
          }
          co_await st.close();
        }(std::move(*s)),
        asio::detached);
  }
}

// Sends random chunks on a new stream, half-closes, and checks the echo.
awaitable<void> echo_round_trip(MuxDispatcher& client, std::uint32_t seed) {
  std::mt19937 rng(seed);
  MuxStream s = co_await open_ok(client, text("echo"));
  Bytes sent, got;
  for (int i = 0; i < 64; ++i) {
    Bytes chunk(1 + rng() % 16384);
    for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    auto r = co_await s.send(std::move(chunk));
    EXPECT_TRUE(r.ok());
  }
  co_await s.close();
  for (;;) {
    auto e = co_await s.recv();
    if (!e || e->kind != MuxEvent::Kind::Data) break;
    got.insert(got.end(), e->data.begin(), e->data.end());
  }
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

TEST(MuxTls, EchoOverTheCamouflagedStream) {
  run_async_test(2, kWatchdog, []() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client_end, server_end] = base::make_duplex_pipe(ex);
    const Bytes up(32, 1), down(32, 2);
    ShadeTlsStream client_tls = ShadeTlsStream::over(std::move(client_end), derive_traffic_keys(down, kTlsAes128GcmSha256).value(),
                                                     derive_traffic_keys(up, kTlsAes128GcmSha256).value());
    ShadeTlsStream server_tls = ShadeTlsStream::over(std::move(server_end), derive_traffic_keys(up, kTlsAes128GcmSha256).value(),
                                                     derive_traffic_keys(down, kTlsAes128GcmSha256).value());
    MuxDispatcher server = MuxDispatcher::create(ex, std::move(server_tls), test_options());
    MuxDispatcher client = MuxDispatcher::create(ex, std::move(client_tls), test_options());
    asio::co_spawn(ex, echo_server(server), asio::detached);
    co_await echo_round_trip(client, 11);
    co_await echo_round_trip(client, 12);
    client = MuxDispatcher();
    EXPECT_TRUE(co_await yield_until([&] { return server.driver_ended(); }));
    server = MuxDispatcher();
  });
}

// Two multiplexers talking over loopback TCP: the test's server side takes
// the streams the client opens and echoes them.
TEST(MuxTcp, EchoOverLoopback) {
  run_async_test(4, kWatchdog, []() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client_sock(ex);
    co_await client_sock.async_connect(acceptor.local_endpoint(), use_awaitable);
    asio::ip::tcp::socket server_sock = co_await acceptor.async_accept(use_awaitable);
    MuxDispatcher server = MuxDispatcher::create(std::move(server_sock), test_options());
    MuxDispatcher client = MuxDispatcher::create(std::move(client_sock), test_options());
    asio::co_spawn(ex, echo_server(server), asio::detached);
    for (std::uint32_t seed = 1; seed <= 3; ++seed) co_await echo_round_trip(client, seed);
    EXPECT_EQ(client.open_streams(), 0u);
    client = MuxDispatcher();  // the client's driver ends, the server sees the close
    EXPECT_TRUE(co_await yield_until([&] { return server.driver_ended(); }));
    server = MuxDispatcher();
  });
}

}  // namespace
}  // namespace velt::veil
