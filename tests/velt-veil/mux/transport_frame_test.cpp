/*
 * Checks the record layout that carries VELT frames: a four-byte header with the frame and padding
 * lengths, then the frame, then the padding. The encoder is checked against fixed headers, the
 * error types against their exact texts, and the reader against bytes sent through a real OS pipe.
 * read_frames drives that last part: one coroutine writes the wire bytes in pieces and closes,
 * while another reads frames and then drains what is left, so a test sees both the results and how
 * far the reader went.
 */
#include "velt/veil/transport_frame.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect_pipe.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/readable_pipe.hpp>
#include <asio/writable_pipe.hpp>
#include <asio/write.hpp>

#include "velt/veil/transport_frame_read.hpp"
#include "test_bytes.hpp"

namespace velt::veil {
namespace {

using base::Bytes;

using velt::testing::hex;

TEST(TransportFrame, EncodeTable) {
  struct Case {
    std::size_t frame_len;
    std::size_t pad_offered;
    std::string header;  // expected first 4 bytes, hex
    std::size_t total;
  };
  // Both lengths are 16-bit little-endian, and frame plus padding may not pass 65535, so surplus
  // padding is cut instead of refused. With a frame of 100 and 70000 bytes offered, 65535 - 100 =
  // 65435 are used, which is 0xff9b and appears as 9bff; a frame of 65535 leaves room for none.
  const Case cases[] = {
      {3, 0, "03000000", 7},
      {0, 0, "00000000", 4},
      {65535, 100, "ffff0000", 65539},
      {100, 70000, "64009bff", 4 + 100 + 65435},
      {10, 5, "0a000500", 19},
  };
  for (const auto& c : cases) {
    Bytes frame(c.frame_len, 0x11);
    Bytes pad(c.pad_offered, 0x22);
    auto out = encode_veil_record_body(frame, pad);
    ASSERT_TRUE(out.ok()) << c.frame_len;
    EXPECT_EQ(base::to_hex(base::ByteSpan(*out).first(4)), c.header) << c.frame_len;
    EXPECT_EQ(out->size(), c.total);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), out->begin() + 4));
  }
  EXPECT_EQ(*encode_veil_record_body(hex("010203"), {}), hex("03000000010203"));

  // A frame cannot be cut the way padding is: one byte over 65535 no longer fits the length field
  // and is an error carrying the size.
  auto too_big = encode_veil_record_body(Bytes(65536, 0), {});
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error(), RecordError::frame_too_large(65536));
  EXPECT_EQ(too_big.error().display(), "VELT frame too large for veil record: 65536 bytes");
}

// display() is the readable text and debug() the structured form. A wrapped error puts its own
// prefix in front of the inner text, as "record framing: " does before a record error.
TEST(TransportFrame, ErrorTexts) {
  EXPECT_EQ(RecordError::too_short(3).display(), "veil record too short: 3 bytes");
  EXPECT_EQ(RecordError::length_mismatch(1, 2, 9).display(),
            "veil record length mismatch: frame=1 pad=2 actual=9");
  EXPECT_EQ(RecordError::length_mismatch(1, 2, 9).debug(),
            "LengthMismatch { declared_frame: 1, declared_padding: 2, actual_total: 9 }");
  EXPECT_EQ(RecordError::frame_too_large(7).debug(), "FrameTooLarge(7)");

  EXPECT_EQ(VeilError::early_eof().display(), "transport I/O: early eof");
  EXPECT_EQ(VeilError::early_eof().debug(),
            "Io(Error { kind: UnexpectedEof, message: \"early eof\" })");
  EXPECT_EQ(VeilError::early_eof().io_error()->kind(), base::IoErrorKind::UnexpectedEof);
  EXPECT_EQ(VeilError::record(RecordError::frame_too_large(65536)).display(),
            "record framing: VELT frame too large for veil record: 65536 bytes");
  EXPECT_EQ(VeilError::tls("AEAD decrypt failed").display(), "TLS: AEAD decrypt failed");
  EXPECT_EQ(VeilError::auth_failed(AuthRecordError::empty_record()).display(),
            "ShadeVeil auth: " + AuthRecordError::empty_record().display());
  EXPECT_EQ(VeilError::auth_failed(AuthRecordError::empty_record()).debug(),
            "AuthFailed(" + AuthRecordError::empty_record().debug() + ")");
  EXPECT_EQ(VeilError::missing_exporter().display(),
            "authenticated substream requires a non-zero TLS exporter");
  EXPECT_EQ(VeilError::not_velt().display(), "not an VELT connection");
  EXPECT_EQ(VeilError::timeout().display(), "auth deadline exceeded");
  EXPECT_EQ(VeilError::timeout().debug(), "Timeout");
}

// What a failed read becomes: the end of the stream reads "early eof" on every
// platform, whether the stream reports it as Asio's eof (sockets) or, on
// Windows, as the pipe error of a closed writing end; other failures keep
// their own text and kind.
TEST(TransportFrame, ReadErrorsEndOfStreamAsEarlyEof) {
  struct Case {
    const char* name;
    std::error_code ec;
    std::string display;
    base::IoErrorKind kind;
  };
  const std::string early = "transport I/O: early eof";
  const std::vector<Case> cases = {
      {"eof", asio::error::eof, early, base::IoErrorKind::UnexpectedEof},
      {"reset", asio::error::connection_reset,
       "transport I/O: " + base::IoError::from_error_code(asio::error::connection_reset).display(),
       base::IoErrorKind::ConnectionReset},
#ifdef _WIN32
      // ERROR_BROKEN_PIPE and ERROR_HANDLE_EOF, as a pipe read reports them.
      {"pipe writer closed", std::error_code(109, asio::system_category()), early, base::IoErrorKind::UnexpectedEof},
      {"handle eof", std::error_code(38, std::system_category()), early, base::IoErrorKind::UnexpectedEof},
      // WSAESHUTDOWN is a send after shutdown, not an end of reading.
      {"send after shutdown", std::error_code(10058, asio::system_category()),
       "transport I/O: " + base::IoError::from_os(10058).display(), base::IoErrorKind::BrokenPipe},
#else
      // EPIPE is a write's error: it does not end a read.
      {"broken pipe", std::error_code(EPIPE, asio::system_category()), "transport I/O: Broken pipe (os error 32)",
       base::IoErrorKind::BrokenPipe},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VeilError e = transport_read_error(c.ec);
    EXPECT_EQ(e.display(), c.display);
    ASSERT_NE(e.io_error(), nullptr);
    EXPECT_EQ(e.io_error()->kind(), c.kind);
    // read_reached_end has to agree with the mapping: true exactly for the rows that became an
    // early eof.
    EXPECT_EQ(base::read_reached_end(c.ec), c.kind == base::IoErrorKind::UnexpectedEof);
  }
}

// Feeds `wire` into an OS pipe (in pieces of `chunk` bytes, then closes the
// write end when `close_after` is set) and reads frames until an error.
struct ReadOutcome {
  // One entry per read attempted; an error can only be the last, because reading stops there.
  std::vector<base::Result<Bytes, VeilError>> frames;
  Bytes left_over;  // what the reader did not consume
};

// chunk must not be zero, or the writer's loop would never advance. max_frames bounds the frame
// reads, so bytes behind the last wanted frame end up in left_over.
ReadOutcome read_frames(const Bytes& wire, std::size_t chunk, std::size_t max_frames) {
  asio::io_context io;
  asio::readable_pipe rd(io);
  asio::writable_pipe wr(io);
  asio::connect_pipe(rd, wr);
  ReadOutcome out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The last piece may be shorter: 2000 bytes in pieces of 777 go out as 777, 777 and 446. A
        // full pipe only suspends the writer, and the reader on the same io_context then makes
        // room.
        for (std::size_t off = 0; off < wire.size(); off += chunk) {
          const std::size_t n = std::min(chunk, wire.size() - off);
          co_await asio::async_write(wr, asio::buffer(wire.data() + off, n), asio::use_awaitable);
        }
        // Closing gives the reader its end of stream; without it the drain loop would wait until
        // the time limit.
        wr.close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < max_frames; ++i) {
          auto r = co_await read_transport_frame(rd);
          const bool ok = r.ok();
          out.frames.push_back(std::move(r));
          if (!ok) break;
        }
        std::uint8_t buf[4096];
        for (;;) {
          auto [ec, n] = co_await rd.async_read_some(asio::buffer(buf),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
          out.left_over.insert(out.left_over.end(), buf, buf + n);
          if (ec) co_return;
        }
      },
      asio::detached);
  // run_for returns early once both coroutines are done, and the context then counts as stopped;
  // if one still waits after 20 seconds, stopped() is false and the check fails.
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(io.stopped()) << "reader did not finish";
  return out;
}

TEST(TransportFrame, ReadTable) {
  struct Case {
    const char* name;
    Bytes wire;
    std::optional<Bytes> frame;       // expected frame, or an error
    std::string error;                // expected error text
    std::size_t left_over;            // bytes left unread after one frame
  };
  Bytes max_frame = hex("ffff0000");
  max_frame.resize(4 + 65535, 0x5a);
  // In the padded row the header says frame 5 and padding 3: five bytes are returned, aabbcc is
  // swallowed and ee stays in the pipe. In the row with ffff0100 the sum is 65535 + 1 = 65536,
  // which is refused from the header alone, leaving the five bytes after it unread.
  const Case cases[] = {
      {"padded", hex("05000300" "0102030405" "aabbcc" "ee"), hex("0102030405"), "", 1},
      {"empty", hex("00000000" "77"), Bytes{}, "", 1},
      {"largest", max_frame, Bytes(65535, 0x5a), "", 0},
      {"sum too large", hex("ffff0100" "0102030405"), std::nullopt,
       "record framing: VELT frame too large for veil record: 65536 bytes", 5},
      {"eof in header", hex("0500"), std::nullopt, "transport I/O: early eof", 0},
      {"eof in body", hex("05000000" "010203"), std::nullopt, "transport I/O: early eof", 0},
  };
  for (const auto& c : cases) {
    // Single bytes split header and body at every point; 70000 exceeds the longest wire, 65539
    // bytes, so there each goes out in one write.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{70000}}) {
      if (chunk == 1 && c.wire.size() > 100) continue;
      ReadOutcome out = read_frames(c.wire, chunk, 1);
      ASSERT_EQ(out.frames.size(), 1u) << c.name;
      auto& r = out.frames[0];
      if (c.frame) {
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
        EXPECT_EQ(*r, *c.frame) << c.name;
        EXPECT_EQ(out.left_over.size(), c.left_over) << c.name;
      } else {
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().display(), c.error) << c.name;
        // A rejected header must not consume the bytes after it.
        EXPECT_EQ(out.left_over.size(), c.left_over) << c.name;
      }
    }
  }
}

TEST(TransportFrame, RandomFramesRoundTripThroughAStream) {
  std::mt19937 rng(20261214);
  Bytes wire;
  std::vector<Bytes> frames;
  for (int i = 0; i < 200; ++i) {
    // Lengths of zero are possible for frame and padding, and the largest sum, 2999 + 63, stays
    // far below the limit, so no padding is cut.
    Bytes f(rng() % 3000, 0);
    for (auto& b : f) b = static_cast<std::uint8_t>(rng());
    Bytes pad(rng() % 64, 0xee);
    auto enc = encode_veil_record_body(f, pad);
    ASSERT_TRUE(enc.ok());
    wire.insert(wire.end(), enc->begin(), enc->end());
    frames.push_back(std::move(f));
  }
  // Pieces of 777 bytes fall across record borders. The one extra read runs into the closed pipe
  // after the last record, and even this end between records is reported as early eof.
  ReadOutcome out = read_frames(wire, 777, frames.size() + 1);
  ASSERT_EQ(out.frames.size(), frames.size() + 1);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(out.frames[i].ok()) << i;
    EXPECT_EQ(*out.frames[i], frames[i]) << i;
  }
  ASSERT_FALSE(out.frames.back().ok());
  EXPECT_EQ(out.frames.back().error().display(), "transport I/O: early eof");
}

}  // namespace
}  // namespace velt::veil
