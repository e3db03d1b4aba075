/*
 * Turns TWXP requests, datagrams and control frames into bytes and back, with integers in
 * big-endian order. Requests and datagrams share one target address form; their decoders pull
 * fields in wire order through Reader, and VELT_TRY hands the first failure to the caller. Control
 * frames start with an op byte instead, which decides how the body's length is checked before its
 * fields are read. Size limits are checked on both sides, so an encoder refuses an oversized part
 * with the same error kind as the decoder. TwxpError carries a kind and a number, which its two
 * text forms print differently.
 */
#include "velt/veil/twxp.hpp"

#include <fmt/format.h>

#include "velt/base/debug_form.hpp"

namespace velt::veil {

using base::ByteReader;
using base::Bytes;
using base::ByteSpan;
using base::ByteWriter;
using base::DebugRecord;
using base::err;
using base::Result;

namespace {

// First byte of an encoded address; it decides how many bytes follow. Encoder and decoder share
// these values, and another one, such as 0x02, is refused as UnknownAddressType.
constexpr std::uint8_t kAtypIpv4 = 0x01;
constexpr std::uint8_t kAtypDomain = 0x03;
constexpr std::uint8_t kAtypIpv6 = 0x04;

// First byte of a control frame. Both ends must agree on these values: an op not listed here fails
// to decode whatever its body holds.
constexpr std::uint8_t kOpPing = 0x10;
constexpr std::uint8_t kOpPong = 0x11;
constexpr std::uint8_t kOpAssocClose = 0x30;
constexpr std::uint8_t kOpStats = 0x40;
constexpr std::uint8_t kOpCaps = 0x50;
constexpr std::uint8_t kOpUdpAssocReady = 0x51;

// 4 (version) + 4 (flags) + 2 (max_streams) + 4 (max_inflight_bytes) + 1 (hop_count). The last
// byte may be absent on decode, so 14 is accepted too.
constexpr std::size_t kCapsBodyLen = 15;

// Prints bytes as decimal numbers, not characters: the bytes 1 and 255 give "[1, 255]", no bytes
// give "[]".
std::string debug_byte_list(ByteSpan b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(b[i]);
  }
  return out + "]";
}

// Reads `n` bytes; an empty input is Empty, a short one Truncated.
struct Reader {
  // Open to the decoders, which ask it at the end for the rest of the input or whether anything is
  // left.
  ByteReader r;

  explicit Reader(ByteSpan in) : r(in) {}

  TwxpError shortage() const {
    // Position 0 with nothing remaining means the input had no bytes at all. A reader that
    // consumed everything and needs one more field has moved on from 0, so it reports Truncated.
    return TwxpError(r.position() == 0 && r.remaining() == 0 ? TwxpError::Kind::Empty
                                                             : TwxpError::Kind::Truncated);
  }
  // The span owns no bytes, so decoders copy what they keep into the result.
  Result<ByteSpan, TwxpError> bytes(std::size_t n) {
    auto b = r.read_bytes(n);
    if (!b) return err(shortage());
    return *b;
  }
  Result<std::uint8_t, TwxpError> u8() {
    auto v = r.read_u8();
    if (!v) return err(shortage());
    return *v;
  }
  Result<std::uint16_t, TwxpError> u16() {
    auto v = r.read_u16_be();
    if (!v) return err(shortage());
    return *v;
  }
  Result<std::uint32_t, TwxpError> u32() {
    auto v = r.read_u32_be();
    if (!v) return err(shortage());
    return *v;
  }
};

// Tests the high bit only: control characters and spaces pass, and so does an empty span. Both
// callers refuse a zero length before they ask.
bool all_ascii(ByteSpan b) {
  for (std::uint8_t c : b) {
    if (c >= 0x80) return false;
  }
  return true;
}

Result<net::TargetAddr, TwxpError> read_target_addr(Reader& in) {
  const std::uint8_t atyp = VELT_TRY(in.u8());
  switch (atyp) {
    case kAtypIpv4: {
      ByteSpan b = VELT_TRY(in.bytes(4));
      return net::TargetAddr::ipv4({b[0], b[1], b[2], b[3]});
    }
    case kAtypIpv6: {
      ByteSpan b = VELT_TRY(in.bytes(16));
      std::array<std::uint8_t, 16> a{};
      std::copy(b.begin(), b.end(), a.begin());
      return net::TargetAddr::ipv6(a);
    }
    case kAtypDomain: {
      const std::uint8_t len = VELT_TRY(in.u8());
      // Refused here because a domain of no bytes would pass the two checks below;
      // encode_target_addr() refuses it with the same kind.
      if (len == 0) return err(TwxpError(TwxpError::Kind::InvalidDomainLength));
      ByteSpan b = VELT_TRY(in.bytes(len));
      if (!all_ascii(b)) return err(TwxpError(TwxpError::Kind::InvalidDomain));
      return net::TargetAddr::from_domain(std::string(base::as_text(b)));
    }
    default: return err(TwxpError(TwxpError::Kind::UnknownAddressType, atyp));
  }
}

// Encoded size, type byte included: 1 + 4 for IPv4, 1 + 16 for IPv6, and for a domain the type,
// the length byte and the text, so "example.com" takes 13. Used only to reserve space; the domain
// is checked when it is written.
std::size_t target_addr_len(const net::TargetAddr& a) {
  switch (a.kind) {
    case net::TargetAddr::Kind::Ipv4: return 5;
    case net::TargetAddr::Kind::Ipv6: return 17;
    case net::TargetAddr::Kind::Domain: return 2 + a.domain.size();
  }
  return 0;
}

// Needs at least four bytes in `b`; the callers check the body's length first.
std::array<std::uint8_t, 4> take4(ByteSpan b) { return {b[0], b[1], b[2], b[3]}; }

}  // namespace

// ---------------------------------------------------------------- errors

std::string TwxpError::display() const {
  // Codes print in hex with at least two digits, sizes and the version in decimal.
  switch (kind_) {
    case Kind::Empty: return "empty TWXP payload";
    case Kind::Truncated: return "truncated TWXP payload";
    case Kind::UnsupportedVersion: return fmt::format("unsupported TWXP version {}", value_);
    case Kind::UnknownCommand: return fmt::format("unknown TWXP command 0x{:02x}", value_);
    case Kind::UnknownAddressType: return fmt::format("unknown TWXP address type 0x{:02x}", value_);
    case Kind::UnknownControlOp: return fmt::format("unknown TWXP control op 0x{:02x}", value_);
    case Kind::InvalidDomainLength: return "invalid TWXP domain length";
    case Kind::InvalidDomain: return "invalid TWXP domain";
    case Kind::InvalidSessionEnvelope: return "invalid canonical VELT session envelope";
    case Kind::ReservedFlags: return fmt::format("reserved TWXP flags set: 0x{:02x}", value_);
    case Kind::InitialDataTooLarge: return fmt::format("TWXP initial_data too large: {}", value_);
    case Kind::DatagramPayloadTooLarge:
      return fmt::format("TWXP datagram payload too large: {}", value_);
    case Kind::ControlFrameTooLarge: return fmt::format("TWXP control frame too large: {}", value_);
    case Kind::TrailingBytes: return "unexpected trailing TWXP bytes";
  }
  return {};
}

std::string TwxpError::debug() const {
  // The number is decimal here even for codes: an unknown control op 0x60 shows as 0x60 in
  // display() but as 96 in this form.
  const auto tuple = [this](std::string_view name) {
    return base::debug_tuple(name, std::to_string(value_));
  };
  switch (kind_) {
    case Kind::Empty: return "Empty";
    case Kind::Truncated: return "Truncated";
    case Kind::UnsupportedVersion: return tuple("UnsupportedVersion");
    case Kind::UnknownCommand: return tuple("UnknownCommand");
    case Kind::UnknownAddressType: return tuple("UnknownAddressType");
    case Kind::UnknownControlOp: return tuple("UnknownControlOp");
    case Kind::InvalidDomainLength: return "InvalidDomainLength";
    case Kind::InvalidDomain: return "InvalidDomain";
    case Kind::InvalidSessionEnvelope: return "InvalidSessionEnvelope";
    case Kind::ReservedFlags: return tuple("ReservedFlags");
    case Kind::InitialDataTooLarge: return tuple("InitialDataTooLarge");
    case Kind::DatagramPayloadTooLarge: return tuple("DatagramPayloadTooLarge");
    case Kind::ControlFrameTooLarge: return tuple("ControlFrameTooLarge");
    case Kind::TrailingBytes: return "TrailingBytes";
  }
  return {};
}

// ---------------------------------------------------------------- addresses

Result<void, TwxpError> encode_target_addr(const net::TargetAddr& addr, Bytes& out) {
  ByteWriter w(out);
  switch (addr.kind) {
    case net::TargetAddr::Kind::Ipv4:
      w.write_u8(kAtypIpv4);
      // The first four of the octets are the address; the IPv6 case writes the whole array.
      w.write_bytes(ByteSpan(addr.octets.data(), 4));
      return {};
    case net::TargetAddr::Kind::Domain:
      // The length travels in one byte, hence 255. Both domain checks come before the first write,
      // so a refused address leaves `out` as it was.
      if (addr.domain.empty() || addr.domain.size() > 255) {
        return err(TwxpError(TwxpError::Kind::InvalidDomainLength));
      }
      if (!all_ascii(base::as_bytes(addr.domain))) return err(TwxpError(TwxpError::Kind::InvalidDomain));
      w.write_u8(kAtypDomain);
      w.write_u8(static_cast<std::uint8_t>(addr.domain.size()));
      w.write_text(addr.domain);
      return {};
    case net::TargetAddr::Kind::Ipv6:
      w.write_u8(kAtypIpv6);
      w.write_bytes(addr.octets);
      return {};
  }
  return {};
}

// ---------------------------------------------------------------- requests

TwxpRequest TwxpRequest::with_initial_data(TwxpRequest request, Bytes data) {
  // Keeps the flag in step with the data. The encoder goes by the flag to decide whether data
  // follows, so the two should be set together, and empty data clears the flag.
  request.initial_data = std::move(data);
  if (request.initial_data.empty()) {
    request.flags = static_cast<std::uint8_t>(request.flags & ~kTwxpFlagInitialData);
  } else {
    request.flags = static_cast<std::uint8_t>(request.flags | kTwxpFlagInitialData);
  }
  return request;
}

TwxpRequest TwxpRequest::session_envelope() {
  TwxpRequest r;
  r.command = kTwxpCmdSessionEnvelope;
  r.target = net::TargetAddr::ipv4({0, 0, 0, 0});
  return r;
}

Result<Bytes, TwxpError> encode_twxp_request(const TwxpRequest& request) {
  if (request.command == kTwxpCmdSessionEnvelope) {
    // Equality settles all fields at once, which is why the flag and size checks below are left to
    // the other commands.
    if (!(request == TwxpRequest::session_envelope())) {
      return err(TwxpError(TwxpError::Kind::InvalidSessionEnvelope));
    }
  } else {
    // As a test for reserved bits, this comparison needs the allowed flags to be the lowest bits
    // without a gap; the decoder tests in the same way.
    if (request.flags > kTwxpFlagsAllowed) {
      return err(TwxpError(TwxpError::Kind::ReservedFlags, request.flags));
    }
    if (request.initial_data.size() > kTwxpMaxInitialData) {
      return err(TwxpError(TwxpError::Kind::InitialDataTooLarge, request.initial_data.size()));
    }
  }
  const bool with_data = (request.flags & kTwxpFlagInitialData) != 0;
  Bytes out;
  // Version and command before the address, port and flags after it: an IPv4 request without data
  // takes 2 + 5 + 3 = 10 bytes.
  out.reserve(2 + target_addr_len(request.target) + 3 + (with_data ? request.initial_data.size() : 0));
  out.push_back(kTwxpVersion);
  out.push_back(request.command);
  VELT_TRY(encode_target_addr(request.target, out));
  ByteWriter w(out);
  w.write_u16_be(request.port);
  w.write_u8(request.flags);
  if (with_data) w.write_bytes(request.initial_data);
  return out;
}

Result<TwxpRequest, TwxpError> decode_twxp_request(ByteSpan input) {
  Reader in(input);
  const std::uint8_t version = VELT_TRY(in.u8());
  if (version != kTwxpVersion) return err(TwxpError(TwxpError::Kind::UnsupportedVersion, version));
  TwxpRequest req;
  req.command = VELT_TRY(in.u8());
  if (req.command != kTwxpCmdTcpConnect && req.command != kTwxpCmdUdpAssociate &&
      req.command != kTwxpCmdSessionEnvelope) {
    return err(TwxpError(TwxpError::Kind::UnknownCommand, req.command));
  }
  req.target = VELT_TRY(read_target_addr(in));
  req.port = VELT_TRY(in.u16());
  req.flags = VELT_TRY(in.u8());
  if (req.flags > kTwxpFlagsAllowed) return err(TwxpError(TwxpError::Kind::ReservedFlags, req.flags));
  if (req.flags & kTwxpFlagInitialData) {
    // Initial data has no length field: it runs to the end of the input, so the caller must pass
    // exactly one request. The flag with no bytes after it is accepted and gives empty data.
    ByteSpan rest = in.r.rest();
    if (rest.size() > kTwxpMaxInitialData) {
      return err(TwxpError(TwxpError::Kind::InitialDataTooLarge, rest.size()));
    }
    req.initial_data.assign(rest.begin(), rest.end());
  } else if (!in.r.empty()) {
    return err(TwxpError(TwxpError::Kind::TrailingBytes));
  }
  // The comparison has to wait until the whole request is read. An envelope with reserved flags or
  // trailing bytes has therefore already failed with those errors, while the encoder reports
  // InvalidSessionEnvelope for a wrong flag.
  if (req.command == kTwxpCmdSessionEnvelope && !(req == TwxpRequest::session_envelope())) {
    return err(TwxpError(TwxpError::Kind::InvalidSessionEnvelope));
  }
  return req;
}

// ---------------------------------------------------------------- datagrams

Result<Bytes, TwxpError> encode_twxp_datagram(const TwxpDatagram& d) {
  if (d.payload.size() > kTwxpMaxDatagramPayload) {
    return err(TwxpError(TwxpError::Kind::DatagramPayloadTooLarge, d.payload.size()));
  }
  Bytes out;
  // The association id, the address, then port and payload length: 100 bytes to an IPv4 target
  // take 4 + 5 + 4 + 100 = 113.
  out.reserve(4 + target_addr_len(d.target) + 4 + d.payload.size());
  ByteWriter w(out);
  w.write_u32_be(d.assoc_id);
  // Adds to the same buffer through its own writer; `w` goes on behind it, which relies on a
  // writer appending at the buffer's end.
  VELT_TRY(encode_target_addr(d.target, out));
  w.write_u16_be(d.port);
  // The check at the top bounds the size; the cast keeps it whole as long as
  // kTwxpMaxDatagramPayload fits in 16 bits.
  w.write_u16_be(static_cast<std::uint16_t>(d.payload.size()));
  w.write_bytes(d.payload);
  return out;
}

Result<TwxpDatagram, TwxpError> decode_twxp_datagram(ByteSpan input) {
  Reader in(input);
  TwxpDatagram d;
  d.assoc_id = VELT_TRY(in.u32());
  d.target = VELT_TRY(read_target_addr(in));
  d.port = VELT_TRY(in.u16());
  const std::uint16_t n = VELT_TRY(in.u16());
  // Checked before the payload is read, so a declared length above the limit is reported as such
  // even when the bytes are missing too.
  if (n > kTwxpMaxDatagramPayload) return err(TwxpError(TwxpError::Kind::DatagramPayloadTooLarge, n));
  ByteSpan payload = VELT_TRY(in.bytes(n));
  // One input holds one datagram. The payload is copied only after this check.
  if (!in.r.empty()) return err(TwxpError(TwxpError::Kind::TrailingBytes));
  d.payload.assign(payload.begin(), payload.end());
  return d;
}

// ---------------------------------------------------------------- control

std::string Caps::debug() const {
  return DebugRecord("Caps")
      .field_num("version", version)
      .field_num("flags", flags)
      .field_num("max_streams", max_streams)
      .field_num("max_inflight_bytes", max_inflight_bytes)
      .field_num("hop_count", hop_count)
      .finish();
}

std::string TwxpControl::debug() const {
  // std::visit needs an overload for each alternative, so a new control type does not compile
  // until it is handled here and in the encoder.
  struct Visitor {
    std::string operator()(const HeartbeatPing& m) const {
      return base::debug_tuple("HeartbeatPing", debug_byte_list(m.bytes));
    }
    std::string operator()(const HeartbeatPong& m) const {
      return base::debug_tuple("HeartbeatPong", debug_byte_list(m.bytes));
    }
    std::string operator()(const AssocClose& m) const {
      return DebugRecord("AssocClose").field_num("assoc_id", m.assoc_id).field_num("reason", m.reason).finish();
    }
    std::string operator()(const Stats& m) const {
      return base::debug_tuple("Stats", debug_byte_list(m.bytes));
    }
    std::string operator()(const Caps& m) const { return base::debug_tuple("Caps", m.debug()); }
    std::string operator()(const UdpAssocReady& m) const {
      return DebugRecord("UdpAssocReady").field_num("assoc_id", m.assoc_id).finish();
    }
  };
  return std::visit(Visitor{}, value);
}

Result<Bytes, TwxpError> encode_twxp_control(const TwxpControl& control) {
  Bytes out;
  ByteWriter w(out);
  struct Visitor {
    ByteWriter& w;
    Result<void, TwxpError> operator()(const TwxpControl::HeartbeatPing& m) const {
      w.write_u8(kOpPing);
      w.write_bytes(m.bytes);
      return {};
    }
    Result<void, TwxpError> operator()(const TwxpControl::HeartbeatPong& m) const {
      w.write_u8(kOpPong);
      w.write_bytes(m.bytes);
      return {};
    }
    Result<void, TwxpError> operator()(const TwxpControl::AssocClose& m) const {
      w.write_u8(kOpAssocClose);
      w.write_u32_be(m.assoc_id);
      w.write_u8(m.reason);
      return {};
    }
    Result<void, TwxpError> operator()(const TwxpControl::Stats& m) const {
      // The op byte counts towards the limit: a body of kTwxpMaxControl - 1 bytes just fits, and
      // one byte more is refused with the full frame size, before anything is copied.
      if (m.bytes.size() >= kTwxpMaxControl) {
        return err(TwxpError(TwxpError::Kind::ControlFrameTooLarge, m.bytes.size() + 1));
      }
      w.bytes().reserve(1 + m.bytes.size());
      w.write_u8(kOpStats);
      w.write_bytes(m.bytes);
      return {};
    }
    Result<void, TwxpError> operator()(const Caps& m) const {
      w.write_u8(kOpCaps);
      w.write_u32_be(m.version);
      w.write_u32_be(m.flags);
      w.write_u16_be(m.max_streams);
      w.write_u32_be(m.max_inflight_bytes);
      // Written each time, so an encoded Caps body has the full 15 bytes; only the decoder accepts
      // the shorter form.
      w.write_u8(m.hop_count);
      return {};
    }
    Result<void, TwxpError> operator()(const TwxpControl::UdpAssocReady& m) const {
      w.write_u8(kOpUdpAssocReady);
      w.write_u32_be(m.assoc_id);
      return {};
    }
  };
  VELT_TRY(std::visit(Visitor{w}, control.value));
  // Measures the finished frame with its op byte, the same size the decoder compares with this
  // limit.
  if (out.size() > kTwxpMaxControl) {
    return err(TwxpError(TwxpError::Kind::ControlFrameTooLarge, out.size()));
  }
  return out;
}

Result<TwxpControl, TwxpError> decode_twxp_control(ByteSpan input) {
  if (input.size() > kTwxpMaxControl) {
    return err(TwxpError(TwxpError::Kind::ControlFrameTooLarge, input.size()));
  }
  // Must come before the op is read: input[0] needs at least one byte.
  if (input.empty()) return err(TwxpError(TwxpError::Kind::Empty));
  const std::uint8_t op = input[0];
  ByteSpan body = input.subspan(1);
  // The body must be exactly `n` bytes (between `min` and `n` for Caps).
  const auto check_len = [&body](std::size_t min, std::size_t n) -> std::optional<TwxpError> {
    // For a ping, checked with (4, 4), a body of 3 bytes is Truncated and one of 5 has
    // TrailingBytes.
    if (body.size() < min) return TwxpError(TwxpError::Kind::Truncated);
    if (body.size() > n) return TwxpError(TwxpError::Kind::TrailingBytes);
    return std::nullopt;
  };
  std::optional<TwxpError> bad;
  // Starts as Stats so that the kOpStats case can fill it in place; the other ops replace it once
  // their length is accepted.
  TwxpControl out{TwxpControl::Stats{}};
  ByteReader r(body);
  switch (op) {
    case kOpPing:
      if (!(bad = check_len(4, 4))) out.value.emplace<TwxpControl::HeartbeatPing>(TwxpControl::HeartbeatPing{take4(body)});
      break;
    case kOpPong:
      if (!(bad = check_len(4, 4))) out.value.emplace<TwxpControl::HeartbeatPong>(TwxpControl::HeartbeatPong{take4(body)});
      break;
    case kOpAssocClose:
      if (!(bad = check_len(5, 5))) {
        TwxpControl::AssocClose m;
        // check_len() has proved that 5 bytes are there, so the reads are dereferenced without a
        // test. Each read moves on, so they must stay in wire order.
        m.assoc_id = *r.read_u32_be();
        m.reason = *r.read_u8();
        out.value.emplace<TwxpControl::AssocClose>(m);
      }
      break;
    // Stats has no fixed length: a body of any size up to the frame limit is taken as it is, an
    // empty one included.
    case kOpStats: std::get<TwxpControl::Stats>(out.value).bytes.assign(body.begin(), body.end()); break;
    case kOpCaps:
      if (!(bad = check_len(kCapsBodyLen - 1, kCapsBodyLen))) {
        Caps c;
        c.version = *r.read_u32_be();
        c.flags = *r.read_u32_be();
        c.max_streams = *r.read_u16_be();
        c.max_inflight_bytes = *r.read_u32_be();
        // With a 14-byte body nothing is left to read here and the hop count becomes 1; with 15
        // the last byte is used. 13 bytes or 16 never get this far.
        c.hop_count = r.read_u8().value_or(1);
        out.value.emplace<Caps>(c);
      }
      break;
    case kOpUdpAssocReady:
      if (!(bad = check_len(4, 4))) {
        out.value.emplace<TwxpControl::UdpAssocReady>(TwxpControl::UdpAssocReady{*r.read_u32_be()});
      }
      break;
    default: bad = TwxpError(TwxpError::Kind::UnknownControlOp, op);
  }
  // After an error `out` may still hold the initial empty Stats, so it must not be returned.
  if (bad) return err(*bad);
  return out;
}

}  // namespace velt::veil
