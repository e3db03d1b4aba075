#pragma once
// Transport frames: the length-prefixed, paddable envelope that carries one
// protocol frame over a byte stream.
//
//   frame_len u16 LE | pad_len u16 LE | frame | padding
//
// frame_len + pad_len never exceeds 65535. Writers in this client never pad;
// readers drop whatever padding the peer sends.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "velt/base/bytes.hpp"
#include "velt/base/io_error.hpp"
#include "velt/base/result.hpp"
#include "velt/veil/auth_record.hpp"

namespace velt::veil {

inline constexpr std::size_t kTransportHeaderLen = 4;
inline constexpr std::size_t kMaxTransportBody = 65535;

// Errors of the envelope itself.
class RecordError {
 public:
  enum class Kind : std::uint8_t { TooShort, FrameTooLarge, LengthMismatch };

  static RecordError too_short(std::size_t n) { return RecordError(Kind::TooShort, n); }
  static RecordError frame_too_large(std::size_t n) { return RecordError(Kind::FrameTooLarge, n); }
  static RecordError length_mismatch(std::size_t declared_frame, std::size_t declared_padding,
                                     std::size_t actual_total);

  Kind kind() const { return kind_; }
  // The byte count of TooShort and FrameTooLarge.
  std::size_t count() const { return count_; }
  std::size_t declared_frame() const { return declared_frame_; }
  std::size_t declared_padding() const { return declared_padding_; }
  std::size_t actual_total() const { return actual_total_; }

  std::string display() const;
  std::string debug() const;
  bool operator==(const RecordError&) const = default;

 private:
  RecordError(Kind k, std::size_t n) : kind_(k), count_(n) {}
  Kind kind_;
  std::size_t count_ = 0;
  std::size_t declared_frame_ = 0;
  std::size_t declared_padding_ = 0;
  std::size_t actual_total_ = 0;
};

// The error of the camouflaged connection.
class VeilError {
 public:
  enum class Kind : std::uint8_t { Io, Tls, AuthFailed, Record, MissingExporter, NotVelt, Timeout };

  static VeilError io(base::IoError e) { return VeilError(Kind::Io, std::move(e)); }
  static VeilError tls(std::string text) { return VeilError(Kind::Tls, std::move(text)); }
  static VeilError auth_failed(AuthRecordError e) { return VeilError(Kind::AuthFailed, e); }
  static VeilError record(RecordError e) { return VeilError(Kind::Record, e); }
  static VeilError missing_exporter() { return VeilError(Kind::MissingExporter, std::monostate{}); }
  static VeilError not_velt() { return VeilError(Kind::NotVelt, std::monostate{}); }
  static VeilError timeout() { return VeilError(Kind::Timeout, std::monostate{}); }
  // The "early eof" error of a stream that ended inside a frame.
  static VeilError early_eof();

  Kind kind() const { return kind_; }
  const base::IoError* io_error() const { return std::get_if<base::IoError>(&inner_); }
  const RecordError* record_error() const { return std::get_if<RecordError>(&inner_); }
  const std::string* tls_text() const { return std::get_if<std::string>(&inner_); }
  const AuthRecordError* auth_error() const { return std::get_if<AuthRecordError>(&inner_); }

  std::string display() const;
  std::string debug() const;

 private:
  using Inner = std::variant<std::monostate, base::IoError, std::string, AuthRecordError, RecordError>;
  VeilError(Kind k, Inner inner) : kind_(k), inner_(std::move(inner)) {}
  Kind kind_;
  Inner inner_;
};

// Builds one transport frame: frame plus at most 65535 - frame.size() bytes of
// the offered padding. A frame above 65535 bytes is FrameTooLarge.
base::Result<base::Bytes, RecordError> encode_veil_record_body(base::ByteSpan frame,
                                                               base::ByteSpan padding);

// Appends the 4-byte header of an unpadded frame of `frame_len` bytes
// (frame_len <= 65535).
void write_transport_header(base::ByteWriter& out, std::uint16_t frame_len);

// The two declared lengths of a received header.
struct TransportHeader {
  std::uint16_t frame_len = 0;
  std::uint16_t pad_len = 0;
  // frame_len + pad_len, computed without overflow.
  std::uint32_t total() const { return std::uint32_t{frame_len} + pad_len; }
};

// Parses a 4-byte header; a declared total above 65535 is the Record error
// FrameTooLarge carrying the total.
base::Result<TransportHeader, VeilError> parse_transport_header(
    const std::uint8_t (&header)[kTransportHeaderLen]);

}  // namespace velt::veil
