#include "velt/veil/record_layer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <tuple>

namespace velt::veil {

using base::IoError;
using base::IoErrorKind;

IoError early_eof_error() { return IoError::with_message(IoErrorKind::UnexpectedEof, "early eof"); }
IoError record_truncated_error() {
  return IoError::with_message(IoErrorKind::UnexpectedEof, "TLS record truncated");
}
IoError record_too_large_error() {
  return IoError::with_message(IoErrorKind::InvalidData, "TLS record too large");
}
IoError record_too_large_error(std::size_t declared) {
  return IoError::with_message(IoErrorKind::InvalidData,
                               fmt::format("TLS record too large: {}", declared));
}
IoError alert_received_error() {
  return IoError::with_message(IoErrorKind::ConnectionReset, "TLS Alert received");
}
IoError record_decrypt_error() {
  return IoError::with_message(IoErrorKind::InvalidData, "AEAD decrypt failed");
}
IoError unexpected_content_type_error(std::uint8_t type) {
  return IoError::with_message(
      IoErrorKind::InvalidData,
      fmt::format("unexpected TLS content type {} in application phase", type));
}
IoError write_zero_error() { return IoError::with_message(IoErrorKind::WriteZero, "write zero bytes"); }

namespace {

// Asio reports socket errors in its own system category; they are OS error
// numbers all the same.
IoError from_socket_error(const std::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) return IoError::from_os(ec.value());
  return IoError::from_error_code(ec);
}

}  // namespace

IoError stream_error(const std::error_code& ec) {
  if (base::read_reached_end(ec)) return early_eof_error();
  return from_socket_error(ec);
}

ShadeTlsStream::ShadeTlsStream(std::unique_ptr<RecordTransport> transport,
                               RecordProtection read_keys, RecordProtection write_keys)
    : transport_(std::move(transport)),
      read_keys_(std::move(read_keys)),
      write_keys_(std::move(write_keys)) {}

ShadeTlsStream::ShadeTlsStream(ShadeTlsStream&&) noexcept = default;
ShadeTlsStream& ShadeTlsStream::operator=(ShadeTlsStream&&) noexcept = default;

ShadeTlsStream::~ShadeTlsStream() {
  if (transport_) transport_->close();
  // The keys zero themselves as the members are destroyed.
}

base::Result<void, IoError> ShadeTlsStream::handle_record(std::size_t start, std::size_t body_len) {
  std::uint8_t* const record = staging_.get() + start;
  staged_pos_ = start + kTlsRecordHeaderLen + body_len;
  const std::uint8_t type = record[0];
  switch (type) {
    case kContentChangeCipherSpec:
      return {};
    case kContentApplicationData: {
      const auto nonce = record_nonce(read_keys_.iv, read_seq_);
      ++read_seq_;
      // Opened in place, where the socket read just put it, and copied out
      // from there. Opening straight into the reader's buffer measured
      // slower: that buffer is most often one another thread touched last,
      // and the cipher's stores to it stall where a plain copy does not.
      const MutableByteSpan body(record + kTlsRecordHeaderLen, body_len);
      auto opened = open_tls_record_in_place(read_keys_, nonce, ByteSpan(record, kTlsRecordHeaderLen), body);
      if (!opened) return base::err(record_decrypt_error());
      // The inner content type is the last non-zero byte; zeros after it are padding.
      std::size_t end = *opened;
      while (end > 0 && body[end - 1] == 0) --end;
      if (end == 0) return {};  // nothing but padding: discarded
      if (body[end - 1] == kContentApplicationData) {
        plaintext_pos_ = start + kTlsRecordHeaderLen;
        plaintext_end_ = plaintext_pos_ + end - 1;
      }
      // Any other inner type (session ticket, key update, encrypted alert) is
      // dropped; its sequence number stays spent.
      return {};
    }
    case kContentAlert:
      return base::err(alert_received_error());
    default:
      return base::err(unexpected_content_type_error(type));
  }
}

asio::awaitable<base::Result<std::size_t, IoError>> ShadeTlsStream::read_some(MutableByteSpan out) {
  if (out.empty()) co_return std::size_t{0};
  for (;;) {
    if (plaintext_pos_ < plaintext_end_) {
      const std::size_t n = std::min(out.size(), plaintext_end_ - plaintext_pos_);
      std::memcpy(out.data(), staging_.get() + plaintext_pos_, n);
      plaintext_pos_ += n;
      co_return n;
    }
    plaintext_pos_ = plaintext_end_ = 0;

    const std::size_t staged = staged_end_ - staged_pos_;
    const bool header_complete = staged >= kTlsRecordHeaderLen;
    if (header_complete) {
      const std::uint8_t* header = staging_.get() + staged_pos_;
      const std::size_t len = base::load_u16_be(header + 3);
      if (len > kMaxTlsRecordBody) {
        staged_pos_ = staged_end_ = 0;
        co_return base::err(record_too_large_error());
      }
      if (staged >= kTlsRecordHeaderLen + len) {
        auto handled = handle_record(staged_pos_, len);
        if (!handled) {
          staged_pos_ = staged_end_ = 0;
          co_return base::err(std::move(handled).error());
        }
        continue;
      }
    }

    // More bytes are needed. The plaintext handed out so far is behind
    // `staged_pos_`, so the unfinished record may move to the front when the
    // room after it could not hold a record of the largest size.
    if (!staging_) staging_ = std::make_unique_for_overwrite<std::uint8_t[]>(kRecordReadStaging);
    if (staged == 0) {
      staged_pos_ = staged_end_ = 0;
    } else if (kRecordReadStaging - staged_pos_ < kTlsRecordHeaderLen + kMaxTlsRecordBody) {
      std::memmove(staging_.get(), staging_.get() + staged_pos_, staged);
      staged_pos_ = 0;
      staged_end_ = staged;
    }
    const MutableByteSpan room(staging_.get() + staged_end_, kRecordReadStaging - staged_end_);
    std::error_code ec;
    std::size_t n = 0;
    if (staged == 0 && transport_->waits_for_readable()) {
      // Nothing is buffered: take what has arrived; when nothing has, the
      // buffer is let go for the wait, which on an idle connection may last.
      std::tie(ec, n) = transport_->try_read_some(room);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        staging_.reset();
        ec = co_await transport_->wait_readable();
        if (ec) co_return base::err(stream_error(ec));
        continue;
      }
    } else {
      std::tie(ec, n) = co_await transport_->read_some(room);
    }
    if (!header_complete) {
      if (ec) co_return base::err(stream_error(ec));
      if (n == 0) co_return base::err(early_eof_error());
    } else {
      if (base::read_reached_end(ec) || (!ec && n == 0)) co_return base::err(record_truncated_error());
      if (ec) co_return base::err(stream_error(ec));
    }
    staged_end_ += n;
  }
}

asio::awaitable<base::Result<void, IoError>> ShadeTlsStream::read_exact(MutableByteSpan out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = co_await read_some(out.subspan(done));
    if (!n) co_return base::err(std::move(n).error());
    done += *n;
  }
  co_return base::Result<void, IoError>{};
}

asio::awaitable<base::Result<void, IoError>> ShadeTlsStream::flush() {
  while (pending_written_ < pending_output_.size()) {
    auto [ec, n] = co_await transport_->write_some(pending_output_.bytes().subspan(pending_written_));
    if (ec) co_return base::err(from_socket_error(ec));
    if (n == 0) co_return base::err(write_zero_error());
    pending_written_ += n;
  }
  pending_output_.clear();
  pending_written_ = 0;
  co_return base::Result<void, IoError>{};
}

namespace {

// Seals up to 16384 bytes of `data`, then of `more`, as one record appended
// to `out`; the number of bytes taken.
std::size_t append_record(base::GrowableBuffer& out, RecordProtection& keys, std::uint64_t& seq, ByteSpan data,
                          ByteSpan more = {}) {
  const std::size_t from_data = std::min(data.size(), kMaxRecordPlaintext);
  const std::size_t from_more = std::min(more.size(), kMaxRecordPlaintext - from_data);
  const std::size_t n = from_data + from_more;
  const std::size_t sealed_len = n + 1 + kRecordTagLen;
  // Reuses the buffer's memory: after the first records this allocates
  // nothing, and nothing is cleared that the sealing then overwrites.
  std::uint8_t* const record = out.extend(kTlsRecordHeaderLen + sealed_len);
  const auto header = application_record_header(sealed_len);
  std::memcpy(record, header.data(), header.size());
  // Sealed straight from the caller's bytes into the record: no copy first.
  const std::uint8_t inner_type = kContentApplicationData;
  const ByteSpan pieces[] = {data.first(from_data), more.first(from_more), ByteSpan(&inner_type, 1)};
  const auto nonce = record_nonce(keys.iv, seq);
  ++seq;
  seal_tls_record_into(keys, nonce, header, pieces, MutableByteSpan(record + kTlsRecordHeaderLen, sealed_len));
  return n;
}

}  // namespace

void ShadeTlsStream::try_write_pending() {
  // Whatever stops this attempt (not ready, an error, zero bytes) is left
  // for the next write or flush.
  while (pending_written_ < pending_output_.size()) {
    auto [ec, k] = transport_->try_write_some(pending_output_.bytes().subspan(pending_written_));
    if (ec || k == 0) break;
    pending_written_ += k;
  }
  if (pending_written_ == pending_output_.size()) {
    pending_output_.clear();
    pending_written_ = 0;
  }
}

asio::awaitable<base::Result<std::size_t, IoError>> ShadeTlsStream::write(ByteSpan data) {
  auto flushed = co_await flush();
  if (!flushed) co_return base::err(std::move(flushed).error());

  const std::size_t n = append_record(pending_output_, write_keys_, write_seq_, data);
  pending_written_ = 0;
  // Try to put the record on the wire now.
  try_write_pending();
  co_return n;
}

asio::awaitable<base::Result<void, IoError>> ShadeTlsStream::write_all(ByteSpan data, ByteSpan more) {
  const SealPair pair{data, more};
  co_return co_await write_all_each(std::span<const SealPair>(&pair, 1));
}

asio::awaitable<base::Result<void, IoError>> ShadeTlsStream::write_all_each(std::span<const SealPair> pairs) {
  auto flushed = co_await flush();
  if (!flushed) co_return base::err(std::move(flushed).error());
  for (SealPair p : pairs) {
    while (!p.data.empty() || !p.more.empty()) {
      const std::size_t n = append_record(pending_output_, write_keys_, write_seq_, p.data, p.more);
      const std::size_t from_data = std::min(n, p.data.size());
      p.data = p.data.subspan(from_data);
      p.more = p.more.subspan(n - from_data);
    }
  }
  try_write_pending();
  co_return co_await flush();
}

}  // namespace velt::veil
