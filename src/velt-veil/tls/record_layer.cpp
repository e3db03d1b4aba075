#include "velt/veil/record_layer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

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
  if (ec == asio::error::eof) return early_eof_error();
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

void ShadeTlsStream::reset_record() {
  header_filled_ = 0;
  body_sized_ = false;
  body_filled_ = 0;
}

base::Result<void, IoError> ShadeTlsStream::handle_record() {
  const std::uint8_t type = header_[0];
  switch (type) {
    case kContentChangeCipherSpec:
      reset_record();
      return {};
    case kContentApplicationData: {
      const auto nonce = record_nonce(read_keys_.iv, read_seq_);
      ++read_seq_;
      auto opened = open_tls_record_in_place(read_keys_, nonce, header_, record_body_);
      reset_record();
      if (!opened) return base::err(record_decrypt_error());
      // The inner content type is the last non-zero byte; zeros after it are padding.
      std::size_t end = *opened;
      while (end > 0 && record_body_[end - 1] == 0) --end;
      if (end == 0) return {};  // nothing but padding: discarded
      if (record_body_[end - 1] == kContentApplicationData) {
        // The opened body becomes the plaintext buffer without another copy.
        std::swap(plaintext_, record_body_);
        plaintext_len_ = end - 1;
        plaintext_pos_ = 0;
      }
      // Any other inner type (session ticket, key update, encrypted alert) is
      // dropped; its sequence number stays spent.
      return {};
    }
    case kContentAlert:
      reset_record();
      return base::err(alert_received_error());
    default:
      reset_record();
      return base::err(unexpected_content_type_error(type));
  }
}

asio::awaitable<base::Result<std::size_t, IoError>> ShadeTlsStream::read_some(MutableByteSpan out) {
  if (out.empty()) co_return std::size_t{0};
  for (;;) {
    if (plaintext_pos_ < plaintext_len_) {
      const std::size_t n = std::min(out.size(), plaintext_len_ - plaintext_pos_);
      std::memcpy(out.data(), plaintext_.data() + plaintext_pos_, n);
      plaintext_pos_ += n;
      co_return n;
    }
    plaintext_len_ = plaintext_pos_ = 0;

    if (header_filled_ == kTlsRecordHeaderLen && body_sized_ && body_filled_ == record_body_.size()) {
      auto handled = handle_record();
      if (!handled) co_return base::err(std::move(handled).error());
      continue;
    }

    while (header_filled_ < kTlsRecordHeaderLen) {
      auto [ec, n] = co_await transport_->read_some(
          MutableByteSpan(header_).subspan(header_filled_));
      if (ec) co_return base::err(stream_error(ec));
      if (n == 0) co_return base::err(early_eof_error());
      header_filled_ += n;
    }
    if (!body_sized_) {
      const std::size_t len = (std::size_t{header_[3]} << 8) | header_[4];
      if (len > kMaxTlsRecordBody) {
        reset_record();
        co_return base::err(record_too_large_error());
      }
      record_body_.assign(len, 0);
      body_filled_ = 0;
      body_sized_ = true;
    }
    while (body_filled_ < record_body_.size()) {
      auto [ec, n] = co_await transport_->read_some(
          MutableByteSpan(record_body_).subspan(body_filled_));
      if (ec == asio::error::eof || (!ec && n == 0)) co_return base::err(record_truncated_error());
      if (ec) co_return base::err(stream_error(ec));
      body_filled_ += n;
    }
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
    auto [ec, n] = co_await transport_->write_some(ByteSpan(pending_output_).subspan(pending_written_));
    if (ec) co_return base::err(from_socket_error(ec));
    if (n == 0) co_return base::err(write_zero_error());
    pending_written_ += n;
  }
  pending_output_.clear();
  pending_written_ = 0;
  co_return base::Result<void, IoError>{};
}

asio::awaitable<base::Result<std::size_t, IoError>> ShadeTlsStream::write(ByteSpan data) {
  auto flushed = co_await flush();
  if (!flushed) co_return base::err(std::move(flushed).error());

  const std::size_t n = std::min(data.size(), kMaxRecordPlaintext);
  const std::size_t sealed_len = n + 1 + kRecordTagLen;
  // Reuses the buffer's capacity: after the first record this allocates nothing.
  pending_output_.resize(kTlsRecordHeaderLen + sealed_len);
  const auto header = application_record_header(sealed_len);
  std::memcpy(pending_output_.data(), header.data(), header.size());
  if (n > 0) std::memcpy(pending_output_.data() + kTlsRecordHeaderLen, data.data(), n);
  pending_output_[kTlsRecordHeaderLen + n] = kContentApplicationData;
  const auto nonce = record_nonce(write_keys_.iv, write_seq_);
  ++write_seq_;
  MutableByteSpan body = MutableByteSpan(pending_output_).subspan(kTlsRecordHeaderLen);
  seal_tls_record_into(write_keys_, nonce, header, body.first(n + 1), body);
  pending_written_ = 0;

  // Try to put the record on the wire now; whatever stops this attempt (not
  // ready, an error, zero bytes) is left for the next write or flush.
  while (pending_written_ < pending_output_.size()) {
    auto [ec, k] = transport_->try_write_some(ByteSpan(pending_output_).subspan(pending_written_));
    if (ec || k == 0) break;
    pending_written_ += k;
  }
  if (pending_written_ == pending_output_.size()) {
    pending_output_.clear();
    pending_written_ = 0;
  }
  co_return n;
}

}  // namespace velt::veil
