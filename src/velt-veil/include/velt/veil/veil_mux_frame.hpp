#pragma once
// Multiplexer frames and the multiplexer's error vocabulary.
//
//   stream_id u32 BE | flags u8 | payload_len u32 BE | payload
//
// One multiplexer frame travels in exactly one transport frame, so a payload
// is at most 65535 - 9 = 65526 bytes.

#include <cstddef>
#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "velt/base/bytes.hpp"
#include "velt/base/io_error.hpp"
#include "velt/base/result.hpp"
#include "velt/veil/transport_frame.hpp"

namespace velt::veil {

inline constexpr std::uint8_t kMuxFlagData = 0x01;
inline constexpr std::uint8_t kMuxFlagOpen = 0x02;
inline constexpr std::uint8_t kMuxFlagFin = 0x04;
inline constexpr std::uint8_t kMuxFlagRst = 0x08;

inline constexpr std::size_t kMuxHeaderLen = 9;
inline constexpr std::size_t kMaxMuxPayload = kMaxTransportBody - kMuxHeaderLen;  // 65526

class MuxCodecError {
 public:
  enum class Kind : std::uint8_t { Io, PayloadTooLarge };

  MuxCodecError() : MuxCodecError(Kind::PayloadTooLarge, base::IoError(), 0) {}
  static MuxCodecError io(base::IoError e) { return MuxCodecError(Kind::Io, std::move(e), 0); }
  static MuxCodecError payload_too_large(std::size_t n) {
    return MuxCodecError(Kind::PayloadTooLarge, base::IoError(), n);
  }

  Kind kind() const { return kind_; }
  const base::IoError& io_error() const { return io_; }
  std::size_t count() const { return count_; }

  std::string display() const;
  std::string debug() const;

 private:
  MuxCodecError(Kind k, base::IoError io, std::size_t n) : kind_(k), io_(std::move(io)), count_(n) {}
  Kind kind_;
  base::IoError io_;
  std::size_t count_;
};

class MuxError {
 public:
  enum class Kind : std::uint8_t { Closed, TooManyStreams, Mux, Transport, ShortFrame, LengthMismatch };

  MuxError() : MuxError(Kind::Closed) {}
  static MuxError closed() { return MuxError(Kind::Closed); }
  static MuxError too_many_streams() { return MuxError(Kind::TooManyStreams); }
  static MuxError codec(MuxCodecError e) { return MuxError(Kind::Mux, std::move(e)); }
  static MuxError transport(VeilError e) { return MuxError(Kind::Transport, std::move(e)); }
  static MuxError short_frame() { return MuxError(Kind::ShortFrame); }
  static MuxError length_mismatch() { return MuxError(Kind::LengthMismatch); }

  Kind kind() const { return kind_; }
  // The wrapped error: the codec error of Mux, the connection error of
  // Transport; nothing for the other variants.
  const MuxCodecError* codec_source() const { return std::get_if<MuxCodecError>(&inner_); }
  const VeilError* transport_source() const { return std::get_if<VeilError>(&inner_); }

  std::string display() const;
  std::string debug() const;
  // The I/O error a byte-stream user sees: kind "broken pipe", this text.
  base::IoError to_io_error() const;

 private:
  using Inner = std::variant<std::monostate, MuxCodecError, VeilError>;
  explicit MuxError(Kind k, Inner inner = std::monostate{}) : kind_(k), inner_(std::move(inner)) {}
  Kind kind_;
  Inner inner_;
};

struct MuxFrameHeader {
  std::uint32_t stream_id = 0;
  std::uint8_t flags = 0;
  std::uint32_t payload_len = 0;
};

// The transport header and multiplexer header in front of a payload of
// `payload_len` bytes (at most 65526).
inline constexpr std::size_t kMuxFrameHeadLen = kTransportHeaderLen + kMuxHeaderLen;
std::array<std::uint8_t, kMuxFrameHeadLen> encode_mux_frame_head(std::uint32_t stream_id, std::uint8_t flags,
                                                                 std::size_t payload_len);

// Appends one whole transport frame carrying the multiplexer frame
// (stream_id, flags, payload). The payload must be at most 65526 bytes.
base::Result<void, MuxCodecError> append_mux_transport_frame(base::Bytes& out, std::uint32_t stream_id,
                                                             std::uint8_t flags, base::ByteSpan payload);

// Checks a received multiplexer frame: at least 9 bytes (ShortFrame) and
// exactly 9 + payload_len bytes (LengthMismatch, compared in 64 bits).
base::Result<MuxFrameHeader, MuxError> decode_mux_frame_header(base::ByteSpan frame);
// The same checks on the first 9 bytes of a frame of `frame_len` bytes.
base::Result<MuxFrameHeader, MuxError> decode_mux_frame_header(base::ByteSpan head, std::size_t frame_len);

}  // namespace velt::veil
