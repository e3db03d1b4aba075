/*
 * Turns mux errors into text and converts between mux frame headers and bytes. Sending goes
 * through append_mux_transport_frame, which checks the payload size and then has
 * encode_mux_frame_head lay out the transport length and mux header. Decoding expects the
 * transport's four length bytes to be gone already, and checks the header's payload length against
 * the frame length. Nothing here keeps state between calls.
 */
#include "velt/veil/veil_mux_frame.hpp"

#include <fmt/format.h>

#include "velt/base/debug_form.hpp"

namespace velt::veil {

std::string MuxCodecError::display() const {
  switch (kind_) {
    case Kind::Io: return "mux I/O: " + io_.display();
    case Kind::PayloadTooLarge: return fmt::format("mux payload too large: {} bytes", count_);
  }
  // Reached only if kind_ holds none of the listed values. With no default case, compilers can
  // warn when a new kind is left out.
  return {};
}

std::string MuxCodecError::debug() const {
  switch (kind_) {
    case Kind::Io: return base::debug_tuple("Io", io_.debug());
    case Kind::PayloadTooLarge: return base::debug_tuple("PayloadTooLarge", std::to_string(count_));
  }
  return {};
}

std::string MuxError::display() const {
  switch (kind_) {
    case Kind::Closed: return "dispatcher closed";
    case Kind::TooManyStreams: return "per-connection stream limit reached";
    // inner_ must hold the type that kind_ promises, otherwise std::get throws.
    case Kind::Mux: return "mux encode/decode: " + std::get<MuxCodecError>(inner_).display();
    case Kind::Transport: return "transport: " + std::get<VeilError>(inner_).display();
    case Kind::ShortFrame: return "short mux frame";
    case Kind::LengthMismatch: return "frame length mismatch";
  }
  return {};
}

std::string MuxError::debug() const {
  switch (kind_) {
    case Kind::Closed: return "Closed";
    case Kind::TooManyStreams: return "TooManyStreams";
    case Kind::Mux: return base::debug_tuple("Mux", std::get<MuxCodecError>(inner_).debug());
    case Kind::Transport: return base::debug_tuple("Transport", std::get<VeilError>(inner_).debug());
    case Kind::ShortFrame: return "ShortFrame";
    case Kind::LengthMismatch: return "LengthMismatch";
  }
  return {};
}

// Every kind becomes BrokenPipe, so only the text still tells them apart.
base::IoError MuxError::to_io_error() const {
  return base::IoError::custom(base::IoErrorKind::BrokenPipe, display());
}

// Does not check payload_len: the frame length must fit in 16 bits, as only its low two bytes are
// written.
std::array<std::uint8_t, kMuxFrameHeadLen> encode_mux_frame_head(std::uint32_t stream_id, std::uint8_t flags,
                                                                 std::size_t payload_len) {
  // Transport header: the frame length little-endian, no padding.
  const std::size_t frame_len = kMuxHeaderLen + payload_len;
  // The mux fields are big-endian, unlike the length before them. A 300-byte payload behind the
  // 9-byte header gives 309, sent as 35 01 00 00 in hex, and its payload length as 00 00 01 2C.
  return {static_cast<std::uint8_t>(frame_len), static_cast<std::uint8_t>(frame_len >> 8), 0, 0,
          static_cast<std::uint8_t>(stream_id >> 24), static_cast<std::uint8_t>(stream_id >> 16),
          static_cast<std::uint8_t>(stream_id >> 8), static_cast<std::uint8_t>(stream_id), flags,
          static_cast<std::uint8_t>(payload_len >> 24), static_cast<std::uint8_t>(payload_len >> 16),
          static_cast<std::uint8_t>(payload_len >> 8), static_cast<std::uint8_t>(payload_len)};
}

base::Result<void, MuxCodecError> append_mux_transport_frame(base::Bytes& out, std::uint32_t stream_id,
                                                             std::uint8_t flags, base::ByteSpan payload) {
  // Checked before out is touched, so a refused payload leaves it unchanged.
  if (payload.size() > kMaxMuxPayload) return base::err(MuxCodecError::payload_too_large(payload.size()));
  const auto head = encode_mux_frame_head(stream_id, flags, payload.size());
  // May move out's storage, so payload must not point into out.
  out.reserve(out.size() + head.size() + payload.size());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

base::Result<MuxFrameHeader, MuxError> decode_mux_frame_header(base::ByteSpan frame) {
  return decode_mux_frame_header(frame, frame.size());
}

// head may be just the start of the frame, with frame_len giving its full size, so a header can be
// checked without the payload at hand.
base::Result<MuxFrameHeader, MuxError> decode_mux_frame_header(base::ByteSpan head, std::size_t frame_len) {
  base::ByteReader r(head);
  if (!r.has(kMuxHeaderLen) || frame_len < kMuxHeaderLen) return base::err(MuxError::short_frame());
  MuxFrameHeader h;
  // The reads follow wire order, and the length check above is what allows dereferencing them
  // unchecked.
  h.stream_id = *r.read_u32_be();
  h.flags = *r.read_u8();
  h.payload_len = *r.read_u32_be();
  // Summed in 64 bits because 4294967295 + 9 would wrap to 8 in 32 bits.
  if (std::uint64_t{kMuxHeaderLen} + h.payload_len != frame_len) {
    return base::err(MuxError::length_mismatch());
  }
  return h;
}

}  // namespace velt::veil
