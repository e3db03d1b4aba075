// The reader and the writer of a connection take turns on its strand: a
// socket that always has data to read, or always has room to write, does
// not keep the other direction waiting for as long as the bulk lasts.
//
// The transport here never makes the driver wait where a busy socket would
// not: its reads hand out bytes at once while it has any, and its writes
// complete at once. Everything runs on one thread, so whichever loop never
// waits would keep everything else off it.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>

#include "mux_test_peer.hpp"
#include "velt/veil/veil_mux.hpp"
#include "velt/veil/veil_mux_frame.hpp"

namespace velt::veil {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using base::Bytes;
using velt::testing::run_async_test;
using velt::testing::yield_until;
using namespace velt::veil::testing;

constexpr auto kWatchdog = std::chrono::milliseconds(30000);

// Counts shared with the test: the driver may still call the transport
// after the test body is done with it.
struct Counts {
  std::size_t frames_read = 0;     // whole frames handed to the reader
  std::size_t data_written = 0;    // DATA frames of streams written
  std::optional<std::size_t> read_when_control_written;  // frames_read then
  std::optional<std::size_t> written_when_read;          // data_written when `incoming` was handed out
};

class ReadyTransport final : public MuxTransport {
 public:
  // Reads hand out `endless` (one encoded frame) over and over, up to
  // `read_limit` frames and then the end of the stream; with `endless`
  // empty they wait until release_incoming() and then hand out `incoming`
  // once. Writes wait until open_writes(), and never after.
  ReadyTransport(const asio::any_io_executor& ex, std::shared_ptr<Counts> counts, Bytes endless,
                 std::size_t read_limit, Bytes incoming)
      : counts_(std::move(counts)),
        endless_(std::move(endless)),
        read_limit_(read_limit),
        incoming_(std::move(incoming)),
        reads_gate_(ex, std::chrono::steady_clock::time_point::max()),
        writes_gate_(ex, std::chrono::steady_clock::time_point::max()) {}

  void release_incoming() {
    incoming_released_ = true;
    reads_gate_.cancel();
  }
  void open_writes() {
    writes_open_ = true;
    writes_gate_.cancel();
  }

  awaitable<std::pair<std::error_code, std::size_t>> read_some(base::MutableByteSpan buf) override {
    if (!endless_.empty()) co_return hand_out(endless_, buf, counts_->frames_read >= read_limit_);
    while (!incoming_released_ && !closed_) {
      (void)co_await reads_gate_.async_wait(asio::experimental::as_tuple(use_awaitable));
    }
    if (closed_ || incoming_done_) co_return std::pair{std::error_code(asio::error::eof), std::size_t{0}};
    if (!counts_->written_when_read) counts_->written_when_read = counts_->data_written;
    co_return hand_out(incoming_, buf, false);
  }
  awaitable<std::error_code> write_all(base::ByteSpan data) override {
    co_await wait_for_writes();
    note_written(data.first(kMuxFrameHeadLen), data.size() - kMuxFrameHeadLen);
    co_return std::error_code();
  }
  awaitable<std::error_code> write_all_parts(base::ByteSpan head, base::ByteSpan body) override {
    co_await wait_for_writes();
    note_written(head, body.size());
    co_return std::error_code();
  }
  awaitable<std::error_code> write_all_frames(std::span<const FrameParts> frames) override {
    co_await wait_for_writes();
    for (const FrameParts& f : frames) note_written(f.head, f.body.size());
    co_return std::error_code();
  }
  void close() override {
    closed_ = true;
    reads_gate_.cancel();
    writes_gate_.cancel();
  }

 private:
  // Copies the next bytes of `frame` (over and over) into `buf`; the end of
  // the stream once `ended` holds at a frame's start.
  std::pair<std::error_code, std::size_t> hand_out(const Bytes& frame, base::MutableByteSpan buf, bool ended) {
    if (pos_ == 0 && ended) return {asio::error::eof, 0};
    const std::size_t n = std::min(buf.size(), frame.size() - pos_);
    std::memcpy(buf.data(), frame.data() + pos_, n);
    pos_ += n;
    if (pos_ == frame.size()) {
      pos_ = 0;
      ++counts_->frames_read;
      incoming_done_ = true;
    }
    return {std::error_code(), n};
  }

  awaitable<void> wait_for_writes() {
    while (!writes_open_ && !closed_) {
      (void)co_await writes_gate_.async_wait(asio::experimental::as_tuple(use_awaitable));
    }
  }

  // `head`: the transport header, then the multiplexer's (identifier, flags).
  void note_written(base::ByteSpan head, std::size_t payload_len) {
    const base::ByteSpan mux = head.subspan(kTransportHeaderLen);
    const std::uint32_t id = (std::uint32_t{mux[0]} << 24) | (std::uint32_t{mux[1]} << 16) |
                             (std::uint32_t{mux[2]} << 8) | std::uint32_t{mux[3]};
    const std::uint8_t flags = mux[4];
    if (id == 0 && payload_len > 0 && !counts_->read_when_control_written) {
      counts_->read_when_control_written = counts_->frames_read;
    }
    if (id != 0 && flags == kMuxFlagData) ++counts_->data_written;
  }

  std::shared_ptr<Counts> counts_;
  Bytes endless_;
  std::size_t read_limit_;
  Bytes incoming_;
  asio::steady_timer reads_gate_;
  asio::steady_timer writes_gate_;
  std::size_t pos_ = 0;
  bool incoming_released_ = false;
  bool incoming_done_ = false;
  bool writes_open_ = false;
  bool closed_ = false;
};

Bytes encoded_frame(std::uint32_t id, std::uint8_t flags, Bytes payload) {
  Bytes wire;
  if (!append_mux_transport_frame(wire, id, flags, payload).ok()) throw std::runtime_error("frame does not encode");
  return wire;
}

struct ReaderCase {
  const char* name;
  std::size_t payload_len;  // of every frame the reader is handed
  std::size_t most_read;    // frames read before the writer's frame may leave
};

class WriterGetsTurns : public ::testing::TestWithParam<ReaderCase> {};

// The reader always has another frame (for a stream nobody opened, which
// it drops: nothing downstream ever makes it wait). A control message
// queued meanwhile still leaves within a few of the reader's turns, long
// before the run of frames ends.
TEST_P(WriterGetsTurns, WhileTheReaderAlwaysHasData) {
  const ReaderCase c = GetParam();
  constexpr std::size_t kReadLimit = 4096;
  auto counts = std::make_shared<Counts>();
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto owned = std::make_unique<ReadyTransport>(ex, counts, encoded_frame(0x7777, kMuxFlagData, Bytes(c.payload_len, 5)),
                                                  kReadLimit, Bytes{});
    owned->open_writes();
    MuxDispatcher mux = MuxDispatcher::create(ex, std::move(owned), test_options());
    EXPECT_TRUE((co_await mux.send_control(text("ping"))).ok());
    std::function<bool()> ended = [&] { return counts->read_when_control_written || !mux.alive(); };
    CO_ASSERT(co_await yield_until(ended));
    // Unset: the run of frames ended before the message left.
    CO_ASSERT(counts->read_when_control_written.has_value());
    EXPECT_LE(*counts->read_when_control_written, c.most_read);
  });
}

INSTANTIATE_TEST_SUITE_P(Mux, WriterGetsTurns,
                         ::testing::Values(ReaderCase{"FullFrames", kMaxMuxPayload, 16},
                                           ReaderCase{"SmallFrames", 16, 256}),
                         [](const auto& info) { return std::string(info.param.name); });

// Streams queue a backlog of full frames while the writes are held up; then
// the writes go through at once, and a frame arrives for the reader at the
// same moment. The reader takes it after a few of the writer's turns, not
// after the whole backlog.
TEST(MuxTurns, ReaderGetsTurnsWhileTheWriterAlwaysHasRoom) {
  constexpr int kStreams = 16;
  constexpr int kFramesEach = 4;  // what a stream's own queue holds
  auto counts = std::make_shared<Counts>();
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto owned = std::make_unique<ReadyTransport>(ex, counts, Bytes{}, 0,
                                                  encoded_frame(0, kMuxFlagData, text("pong")));
    ReadyTransport* transport = owned.get();
    MuxOptions o = test_options();
    o.max_streams = kStreams;
    MuxDispatcher mux = MuxDispatcher::create(ex, std::move(owned), o);
    std::vector<MuxStream> streams;
    for (int i = 0; i < kStreams; ++i) streams.push_back(co_await open_ok(mux));
    for (int f = 0; f < kFramesEach; ++f) {
      for (MuxStream& s : streams) EXPECT_TRUE((co_await s.send(Bytes(kMaxMuxPayload, 7))).ok());
    }
    // The writer first, then the reader: a writer that never lets go would
    // write the whole backlog before the reader runs.
    transport->open_writes();
    transport->release_incoming();
    std::optional<Bytes> pong = co_await mux.recv_control();
    CO_ASSERT(pong.has_value());
    EXPECT_EQ(*pong, text("pong"));
    CO_ASSERT(counts->written_when_read.has_value());
    EXPECT_LE(*counts->written_when_read, 16u) << "of " << kStreams * kFramesEach << " frames queued";
    streams.clear();
  });
}

}  // namespace
}  // namespace velt::veil
