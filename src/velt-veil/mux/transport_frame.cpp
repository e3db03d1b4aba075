/*
 * Builds and checks the transport's length-prefixed records and words the errors around them. A
 * record body starts with two little-endian 16-bit lengths, frame then padding, and the frame's
 * bytes come before the padding's. Encoding can produce a whole body or just the header of an
 * unpadded one; parsing turns the four header bytes back into lengths and refuses a total above
 * the limit. RecordError tells what is wrong with a record, and VeilError wraps it beside I/O, TLS
 * and auth failures, so a reader handles one error type.
 */
#include "velt/veil/transport_frame.hpp"

#include <asio/error.hpp>
#include <fmt/format.h>

#include "velt/base/debug_form.hpp"
#include "velt/veil/transport_frame_read.hpp"

namespace velt::veil {

using base::Bytes;
using base::ByteSpan;
using base::DebugRecord;
using base::IoError;
using base::IoErrorKind;

RecordError RecordError::length_mismatch(std::size_t declared_frame, std::size_t declared_padding,
                                         std::size_t actual_total) {
  // The count stays 0: both texts of this kind print the three sizes set below instead.
  RecordError e(Kind::LengthMismatch, 0);
  e.declared_frame_ = declared_frame;
  e.declared_padding_ = declared_padding;
  e.actual_total_ = actual_total;
  return e;
}

std::string RecordError::display() const {
  switch (kind_) {
    case Kind::TooShort: return fmt::format("veil record too short: {} bytes", count_);
    case Kind::FrameTooLarge:
      return fmt::format("VELT frame too large for veil record: {} bytes", count_);
    case Kind::LengthMismatch:
      return fmt::format("veil record length mismatch: frame={} pad={} actual={}", declared_frame_,
                         declared_padding_, actual_total_);
  }
  return {};
}

std::string RecordError::debug() const {
  switch (kind_) {
    case Kind::TooShort: return base::debug_tuple("TooShort", std::to_string(count_));
    case Kind::FrameTooLarge: return base::debug_tuple("FrameTooLarge", std::to_string(count_));
    case Kind::LengthMismatch:
      return DebugRecord("LengthMismatch")
          .field_num("declared_frame", declared_frame_)
          .field_num("declared_padding", declared_padding_)
          .field_num("actual_total", actual_total_)
          .finish();
  }
  return {};
}

VeilError VeilError::early_eof() {
  return io(IoError::with_message(IoErrorKind::UnexpectedEof, "early eof"));
}

std::string VeilError::display() const {
  switch (kind_) {
    // kind_ and inner_ must agree: each kind with details fetches its own type from inner_.
    case Kind::Io: return "transport I/O: " + std::get<IoError>(inner_).display();
    case Kind::Tls: return "TLS: " + std::get<std::string>(inner_);
    case Kind::AuthFailed: return "ShadeVeil auth: " + std::get<AuthRecordError>(inner_).display();
    case Kind::Record: return "record framing: " + std::get<RecordError>(inner_).display();
    case Kind::MissingExporter: return "authenticated substream requires a non-zero TLS exporter";
    case Kind::NotVelt: return "not an VELT connection";
    case Kind::Timeout: return "auth deadline exceeded";
  }
  return {};
}

std::string VeilError::debug() const {
  switch (kind_) {
    case Kind::Io: return base::debug_tuple("Io", std::get<IoError>(inner_).debug());
    case Kind::Tls: return base::debug_tuple("Tls", base::quoted(std::get<std::string>(inner_)));
    case Kind::AuthFailed: return base::debug_tuple("AuthFailed", std::get<AuthRecordError>(inner_).debug());
    case Kind::Record: return base::debug_tuple("Record", std::get<RecordError>(inner_).debug());
    case Kind::MissingExporter: return "MissingExporter";
    case Kind::NotVelt: return "NotVelt";
    case Kind::Timeout: return "Timeout";
  }
  return {};
}

base::Result<Bytes, RecordError> encode_veil_record_body(ByteSpan frame, ByteSpan padding) {
  if (frame.size() > kMaxTransportBody) return base::err(RecordError::frame_too_large(frame.size()));
  // Padding gives way to the frame: with room for 10 more bytes, a 50-byte padding is cut to its
  // first 10 and the header says 10, without an error.
  const std::size_t pad = std::min(padding.size(), kMaxTransportBody - frame.size());
  Bytes out;
  out.reserve(kTransportHeaderLen + frame.size() + pad);
  base::ByteWriter w(out);
  // Both lengths are at most kMaxTransportBody, so these casts lose nothing while that limit fits
  // in 16 bits.
  w.write_u16_le(static_cast<std::uint16_t>(frame.size()));
  w.write_u16_le(static_cast<std::uint16_t>(pad));
  w.write_bytes(frame);
  w.write_bytes(padding.first(pad));
  return out;
}

void write_transport_header(base::ByteWriter& out, std::uint16_t frame_len) {
  out.write_u16_le(frame_len);
  // Padding length 0: the caller sends the `frame_len` bytes of the frame right after this header
  // and nothing more.
  out.write_u16_le(0);
}

base::Result<TransportHeader, VeilError> parse_transport_header(
    const std::uint8_t (&header)[kTransportHeaderLen]) {
  TransportHeader h;
  // Low byte first: 0x34 0x12 gives 0x1234, a frame of 4660 bytes.
  h.frame_len = static_cast<std::uint16_t>(header[0] | (header[1] << 8));
  h.pad_len = static_cast<std::uint16_t>(header[2] | (header[3] << 8));
  if (h.total() > kMaxTransportBody) {
    // The number reported is the header's total, not the frame length alone.
    return base::err(VeilError::record(RecordError::frame_too_large(h.total())));
  }
  return h;
}

VeilError transport_read_error(const std::error_code& ec) {
  // A stream that ends where record bytes were still expected becomes UnexpectedEof; other codes
  // keep their own meaning.
  if (base::read_reached_end(ec)) return VeilError::early_eof();
  return VeilError::io(IoError::from_error_code(ec));
}

}  // namespace velt::veil
