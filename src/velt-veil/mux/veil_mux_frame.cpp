#include "velt/veil/veil_mux_frame.hpp"

#include <fmt/format.h>

#include "velt/base/debug_form.hpp"

namespace velt::veil {

std::string MuxCodecError::display() const {
  switch (kind_) {
    case Kind::Io: return "mux I/O: " + io_.display();
    case Kind::PayloadTooLarge: return fmt::format("mux payload too large: {} bytes", count_);
  }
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

base::IoError MuxError::to_io_error() const {
  return base::IoError::custom(base::IoErrorKind::BrokenPipe, display());
}

base::Result<void, MuxCodecError> append_mux_transport_frame(base::Bytes& out, std::uint32_t stream_id,
                                                             std::uint8_t flags, base::ByteSpan payload) {
  if (payload.size() > kMaxMuxPayload) return base::err(MuxCodecError::payload_too_large(payload.size()));
  const std::size_t frame_len = kMuxHeaderLen + payload.size();
  out.reserve(out.size() + kTransportHeaderLen + frame_len);
  base::ByteWriter w(out);
  write_transport_header(w, static_cast<std::uint16_t>(frame_len));
  w.write_u32_be(stream_id);
  w.write_u8(flags);
  w.write_u32_be(static_cast<std::uint32_t>(payload.size()));
  w.write_bytes(payload);
  return {};
}

base::Result<MuxFrameHeader, MuxError> decode_mux_frame_header(base::ByteSpan frame) {
  base::ByteReader r(frame);
  if (!r.has(kMuxHeaderLen)) return base::err(MuxError::short_frame());
  MuxFrameHeader h;
  h.stream_id = *r.read_u32_be();
  h.flags = *r.read_u8();
  h.payload_len = *r.read_u32_be();
  if (std::uint64_t{kMuxHeaderLen} + h.payload_len != frame.size()) {
    return base::err(MuxError::length_mismatch());
  }
  return h;
}

}  // namespace velt::veil
