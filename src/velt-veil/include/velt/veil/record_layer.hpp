#pragma once
// The camouflaged record layer: TLS 1.3 application-data records over a byte
// stream once the handshake is done (ShadeTlsStream), and the plain record
// reader the handshake uses before application keys exist (read_tls_record).

#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <type_traits>
#include <utility>

#include "velt/base/big_endian.hpp"
#include "velt/base/bytes.hpp"
#include "velt/base/growable_buffer.hpp"
#include "velt/base/io_error.hpp"
#include "velt/base/result.hpp"
#include "velt/veil/key_schedule.hpp"

namespace velt::veil {

inline constexpr std::size_t kTlsRecordHeaderLen = 5;
// Longest accepted record body: 2^14 + 256.
inline constexpr std::size_t kMaxTlsRecordBody = 16640;
// Most application bytes sealed into one record.
inline constexpr std::size_t kMaxRecordPlaintext = 16384;

// Staging buffer of the read half: room for about fifteen full records per
// read, so a busy connection's reader makes few socket reads (against 64 KiB,
// a one-stream download through VPN mode ran about 12 % faster at 10 % less
// CPU per byte). It is held only while bytes are coming: when nothing is
// buffered and the transport has nothing to give, it goes back to the
// allocator for as long as the wait lasts (on transports that can wait
// without it).
inline constexpr std::size_t kRecordReadStaging = 262144;
inline constexpr std::uint8_t kContentChangeCipherSpec = 20;
inline constexpr std::uint8_t kContentAlert = 21;
inline constexpr std::uint8_t kContentHandshake = 22;
inline constexpr std::uint8_t kContentApplicationData = 23;

// One record as read from the wire.
struct TlsRecord {
  std::array<std::uint8_t, kTlsRecordHeaderLen> header{};
  Bytes body;
  std::uint8_t type() const { return header[0]; }
};

// The record layer's I/O errors, built in one place.
base::IoError early_eof_error();
base::IoError record_truncated_error();
base::IoError record_too_large_error();
base::IoError record_too_large_error(std::size_t declared);
base::IoError alert_received_error();
base::IoError record_decrypt_error();
base::IoError unexpected_content_type_error(std::uint8_t type);
base::IoError write_zero_error();
// A stream's error as an IoError: the end of the stream (base::read_reached_end)
// becomes "early eof", on every platform.
base::IoError stream_error(const std::error_code& ec);

// Reads the next record that is not a ChangeCipherSpec (those are dropped):
// exactly 5 header bytes, then the declared body. End of stream before the
// record is complete: "early eof"; a declared length above 16640:
// "TLS record too large: {}". Nothing is decrypted here.
template <typename AsyncReadStream>
asio::awaitable<base::Result<TlsRecord, base::IoError>> read_tls_record(AsyncReadStream& stream) {
  for (;;) {
    TlsRecord rec;
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(rec.header),
                                             asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return base::err(stream_error(ec));
    const std::size_t len = base::load_u16_be(rec.header.data() + 3);
    if (len > kMaxTlsRecordBody) co_return base::err(record_too_large_error(len));
    rec.body.resize(len);
    if (len > 0) {
      auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(rec.body),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
      if (ec2) co_return base::err(stream_error(ec2));
    }
    if (rec.type() == kContentChangeCipherSpec) continue;
    co_return rec;
  }
}

// The byte stream under a ShadeTlsStream.
class RecordTransport {
 public:
  using IoResult = std::pair<std::error_code, std::size_t>;
  virtual ~RecordTransport() = default;
  virtual asio::awaitable<IoResult> read_some(MutableByteSpan out) = 0;
  // Streams that can wait for bytes to arrive without a buffer to read them
  // into (a TCP socket) answer true and implement the two calls below;
  // the others answer false and are only read with read_some.
  virtual bool waits_for_readable() const { return false; }
  // Reads what the stream holds right now without waiting; `would_block`
  // when that is nothing.
  virtual IoResult try_read_some(MutableByteSpan) { return {asio::error::operation_not_supported, 0}; }
  // Completes once a read would not block (bytes, end of stream or an error).
  virtual asio::awaitable<std::error_code> wait_readable() {
    co_return asio::error::operation_not_supported;
  }
  virtual asio::awaitable<IoResult> write_some(ByteSpan data) = 0;
  // Writes what the stream takes right now without waiting;
  // `would_block` when it takes nothing at the moment.
  virtual IoResult try_write_some(ByteSpan data) = 0;
  virtual void close() = 0;
};

// A RecordTransport over any Asio stream (a TCP socket, a test pipe). Only a
// TCP socket can take an immediate non-waiting write; with other streams the
// record waits for the next write or flush.
template <typename Stream>
class AsioRecordTransport final : public RecordTransport {
 public:
  explicit AsioRecordTransport(Stream stream) : stream_(std::move(stream)) {}
  ~AsioRecordTransport() override { close(); }

  asio::awaitable<IoResult> read_some(MutableByteSpan out) override {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(out.data(), out.size()),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    co_return IoResult{ec, n};
  }
  asio::awaitable<IoResult> write_some(ByteSpan data) override {
    auto [ec, n] = co_await stream_.async_write_some(asio::buffer(data.data(), data.size()),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
    co_return IoResult{ec, n};
  }
  bool waits_for_readable() const override { return kTcp; }
  IoResult try_read_some(MutableByteSpan out) override {
    if constexpr (kTcp) {
      std::error_code ec = make_non_blocking();
      if (ec) return {ec, 0};
      const std::size_t n = stream_.read_some(asio::buffer(out.data(), out.size()), ec);
      return {ec, n};
    } else {
      return RecordTransport::try_read_some(out);
    }
  }
  asio::awaitable<std::error_code> wait_readable() override {
    if constexpr (kTcp) {
      auto [ec] = co_await stream_.async_wait(asio::socket_base::wait_read,
                                              asio::experimental::as_tuple(asio::use_awaitable));
      co_return ec;
    } else {
      co_return co_await RecordTransport::wait_readable();
    }
  }
  IoResult try_write_some(ByteSpan data) override {
    if constexpr (kTcp) {
      std::error_code ec = make_non_blocking();
      if (ec) return {ec, 0};
      const std::size_t n = stream_.write_some(asio::buffer(data.data(), data.size()), ec);
      return {ec, n};
    } else {
      return {asio::error::would_block, 0};
    }
  }
  void close() override {
    std::error_code ignored;
    if constexpr (requires { stream_.close(ignored); }) {
      stream_.close(ignored);
    } else if constexpr (requires { stream_.close(); }) {
      stream_.close();
    }
  }
  Stream& stream() { return stream_; }

 private:
  // Only a TCP socket reads and writes without waiting here.
  static constexpr bool kTcp = std::is_same_v<Stream, asio::ip::tcp::socket>;

  // Puts the socket in non-blocking mode once, for the immediate reads and writes.
  std::error_code make_non_blocking() {
    std::error_code ec;
    if (!stream_.non_blocking()) stream_.non_blocking(true, ec);
    return ec;
  }

  Stream stream_;
};

// An established camouflaged connection. The read half (read_some,
// read_exact) and the write half (write, flush) keep separate state, so one
// read and one write may be in flight at once; both must run on the same
// strand (or thread), as for any Asio stream. Releasing the stream closes the
// transport and zeroes both directions' keys and IVs.
// Bytes to seal as one run of records: all of `data`, then all of `more`.
struct SealPair {
  ByteSpan data;
  ByteSpan more;
};

class ShadeTlsStream {
 public:
  ShadeTlsStream(std::unique_ptr<RecordTransport> transport, RecordProtection read_keys,
                 RecordProtection write_keys);
  template <typename Stream>
  static ShadeTlsStream over(Stream stream, RecordProtection read_keys,
                             RecordProtection write_keys) {
    return ShadeTlsStream(std::make_unique<AsioRecordTransport<Stream>>(std::move(stream)),
                          std::move(read_keys), std::move(write_keys));
  }
  ShadeTlsStream(ShadeTlsStream&&) noexcept;
  ShadeTlsStream& operator=(ShadeTlsStream&&) noexcept;
  ~ShadeTlsStream();

  // Fills `out` completely with application bytes.
  asio::awaitable<base::Result<void, base::IoError>> read_exact(MutableByteSpan out);
  // Hands out at least one byte (at most out.size()); `out` must not be empty.
  asio::awaitable<base::Result<std::size_t, base::IoError>> read_some(MutableByteSpan out);

  // Finishes writing the previous record, then seals up to 16384 bytes of
  // `data` as one record and tries to write it at once. Returns the number of
  // bytes taken: they count as sent once sealed; a socket error met after
  // that is reported by the next write or flush. An empty `data` sends a
  // record holding only the content type and returns 0.
  asio::awaitable<base::Result<std::size_t, base::IoError>> write(ByteSpan data);
  // Writes out the pending record; "write zero bytes" when the socket takes none.
  asio::awaitable<base::Result<void, base::IoError>> flush();
  // Seals all of `data`, then all of `more`, as consecutive records of up
  // to 16384 bytes each (a record may hold the end of one and the start of
  // the other; no bytes give no record) and writes them out, together where
  // the transport takes them in one go.
  asio::awaitable<base::Result<void, base::IoError>> write_all(ByteSpan data, ByteSpan more = {});
  // As write_all of each pair in turn, except that each pair starts a record
  // of its own and all of their records leave together.
  asio::awaitable<base::Result<void, base::IoError>> write_all_each(std::span<const SealPair> pairs);

  // For a connection whose first records under these keys another TLS
  // engine read and wrote: the sequence numbers go on from there. Only
  // before this stream has read or written a record.
  void continue_sequences(std::uint64_t records_read, std::uint64_t records_written) {
    read_seq_ = records_read;
    write_seq_ = records_written;
  }

  std::uint64_t read_seq() const { return read_seq_; }
  // Whether the read half holds its staging buffer at the moment.
  bool holds_read_buffer() const { return staging_ != nullptr; }
  std::uint64_t write_seq() const { return write_seq_; }
  // Bytes of sealed records not yet written to the transport.
  std::size_t pending_output_len() const { return pending_output_.size() - pending_written_; }
  RecordTransport& transport() { return *transport_; }

 private:
  // Opens and dispatches the whole record of `body_len` bytes buffered at
  // `start` in the staging buffer. Its application bytes (if any) are
  // opened in place and become the plaintext to hand out. An error to
  // report otherwise.
  base::Result<void, base::IoError> handle_record(std::size_t start, std::size_t body_len);
  // Writes out the pending records without waiting, as far as the transport
  // takes them now.
  void try_write_pending();

  std::unique_ptr<RecordTransport> transport_;
  RecordProtection read_keys_;
  RecordProtection write_keys_;

  // Read half. Bytes arrive in a staging buffer, as many as one read gives
  // (headers and bodies of several records at once); records are opened in
  // place there and their plaintext is handed out from where it lies.
  // Not initialised: only the bytes read into it are ever looked at.
  std::unique_ptr<std::uint8_t[]> staging_;
  std::size_t staged_pos_ = 0;
  std::size_t staged_end_ = 0;
  std::size_t plaintext_pos_ = 0;
  std::size_t plaintext_end_ = 0;
  std::uint64_t read_seq_ = 0;
  // Write half: sealed records not yet on the wire.
  base::GrowableBuffer pending_output_;
  std::size_t pending_written_ = 0;
  std::uint64_t write_seq_ = 0;
};

}  // namespace velt::veil
