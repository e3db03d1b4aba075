#include "velt/veil/session_frame.hpp"

#include <fmt/format.h>

#include "velt/base/debug_form.hpp"

namespace velt::veil {

using base::ByteReader;
using base::Bytes;
using base::ByteSpan;
using base::ByteWriter;
using base::err;

namespace {

constexpr std::uint16_t kCriticalExtensionBit = 0x8000;
constexpr std::uint64_t kMaxExtensionBlock = 0xFFFF;
constexpr std::uint64_t kMaxExtensionValue = 0xFFFF;
constexpr std::uint64_t kMaxPayload = 0xFFFFFFFF;
constexpr std::uint64_t kMaxPayloadField = 0xFFFF;

// Field names and reasons of the typed payloads.
constexpr std::string_view kVersionMin = "version_min";
constexpr std::string_view kVersionMax = "version_max";
constexpr std::string_view kVersionRange = "version_range";
constexpr std::string_view kCapabilityDigest = "capability_digest";
constexpr std::string_view kConfigGeneration = "config_generation";
constexpr std::string_view kHandshakeContribution = "handshake_contribution";
constexpr std::string_view kClientAuthOffer = "client_auth_offer";
constexpr std::string_view kSelectedVersion = "selected_version";
constexpr std::string_view kServerContribution = "server_contribution";
constexpr std::string_view kServerIdentityRef = "server_identity_ref";
constexpr std::string_view kKeyEpoch = "key_epoch";
constexpr std::string_view kMaxLifetimeSecs = "max_lifetime_secs";
constexpr std::string_view kMaxResumeWindowSecs = "max_resume_window_secs";
constexpr std::string_view kMustBeNonZero = "must be non-zero";
constexpr std::string_view kMustNotBeEmpty = "must not be empty";
constexpr std::string_view kVersionOrder = "version_max must be greater than or equal to version_min";

std::uint64_t round_up4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

bool carries_wire_error_code(FrameType t) {
  return t == FrameType::HandshakeReject || t == FrameType::Error || t == FrameType::ResumeReject ||
         t == FrameType::RekeyReject;
}

// The code rule of a frame type, shared by the encoder and the decoder.
base::Result<void, WireError> check_code_rule(FrameType type, std::uint16_t code) {
  if (carries_wire_error_code(type) && !wire_error_code_from_wire(code)) {
    return err(WireError::unknown_wire_error_code(code));
  }
  if (type == FrameType::Close && code > kMaxCloseCode) return err(WireError::unknown_close_code(code));
  return {};
}

bool session_id_must_be_zero(FrameType t) {
  return t == FrameType::ClientHello || t == FrameType::ServerHello || t == FrameType::HandshakeReject;
}

}  // namespace

std::string_view frame_type_name(FrameType type) {
  switch (type) {
    case FrameType::ClientHello: return "ClientHello";
    case FrameType::ServerHello: return "ServerHello";
    case FrameType::HandshakeReject: return "HandshakeReject";
    case FrameType::SessionReady: return "SessionReady";
    case FrameType::Keepalive: return "Keepalive";
    case FrameType::Close: return "Close";
    case FrameType::Error: return "Error";
    case FrameType::ResumeRequest: return "ResumeRequest";
    case FrameType::ResumeAccept: return "ResumeAccept";
    case FrameType::ResumeReject: return "ResumeReject";
    case FrameType::RekeyRequest: return "RekeyRequest";
    case FrameType::RekeyAck: return "RekeyAck";
    case FrameType::RekeyReject: return "RekeyReject";
    case FrameType::Data: return "Data";
  }
  return "?";
}

std::optional<FrameType> frame_type_from_wire(std::uint8_t code) {
  switch (code) {
    case 1: case 2: case 3: case 16: case 17: case 18: case 19:
    case 32: case 33: case 34: case 48: case 49: case 50: case 64:
      return static_cast<FrameType>(code);
    default:
      return std::nullopt;
  }
}

std::string_view wire_error_code_name(WireErrorCode code) {
  switch (code) {
    case WireErrorCode::AuthFailure: return "AuthFailure";
    case WireErrorCode::VersionMismatch: return "VersionMismatch";
    case WireErrorCode::CapabilityMismatch: return "CapabilityMismatch";
    case WireErrorCode::ResumeRejected: return "ResumeRejected";
    case WireErrorCode::RekeyFailed: return "RekeyFailed";
    case WireErrorCode::ServerOverloadOrUnavailable: return "ServerOverloadOrUnavailable";
    case WireErrorCode::ConfigSchemaMismatch: return "ConfigSchemaMismatch";
    case WireErrorCode::OperatorPolicyRejection: return "OperatorPolicyRejection";
    case WireErrorCode::UnsupportedExtension: return "UnsupportedExtension";
    case WireErrorCode::MalformedFrame: return "MalformedFrame";
    case WireErrorCode::ReplayRejected: return "ReplayRejected";
  }
  return "?";
}

std::optional<WireErrorCode> wire_error_code_from_wire(std::uint16_t code) {
  if (code >= 1 && code <= 11) return static_cast<WireErrorCode>(code);
  return std::nullopt;
}

std::string WireError::display() const {
  switch (kind_) {
    case Kind::UnsupportedFrameVersion: return fmt::format("unsupported frame version: {}", value_);
    case Kind::UnknownMessageType: return fmt::format("unknown message type: 0x{:02X}", value_);
    case Kind::UnknownWireErrorCode: return fmt::format("unknown wire error code: 0x{:04X}", value_);
    case Kind::UnknownCloseCode: return fmt::format("unknown close code: 0x{:04X}", value_);
    case Kind::InvalidSessionRule:
      return fmt::format("invalid session identifier for message type: {}", frame_type_name(frame_type_));
    case Kind::MisalignedExtensionLength:
      return fmt::format("extension_length {} is not 4-byte aligned", value_);
    case Kind::UnsupportedCriticalExtension:
      return fmt::format("unsupported critical extension: 0x{:04X}", value_);
    case Kind::ExtensionBlockTooLarge: return fmt::format("extension block too large: {} bytes", value_);
    case Kind::ExtensionValueTooLarge: return fmt::format("extension value too large: {} bytes", value_);
    case Kind::PayloadTooLarge: return fmt::format("payload too large: {} bytes", value_);
    case Kind::FrameTooShort:
      return fmt::format("frame too short: {} bytes (minimum {})", value_, kSessionFrameHeaderLen);
    case Kind::PayloadLengthMismatch:
      return fmt::format("frame length mismatch: ext={} payload={} actual={}", declared_extensions_,
                         declared_payload_, actual_total_);
    case Kind::TruncatedExtensionBlock: return "truncated extension block";
    case Kind::TruncatedExtensionValue:
      return fmt::format("truncated extension value for type 0x{:04X}", value_);
    case Kind::TruncatedExtensionPadding: return "truncated extension padding";
  }
  return {};
}

std::string WireError::debug() const {
  auto tuple = [this](std::string_view name) { return base::debug_tuple(name, std::to_string(value_)); };
  switch (kind_) {
    case Kind::UnsupportedFrameVersion: return tuple("UnsupportedFrameVersion");
    case Kind::UnknownMessageType: return tuple("UnknownMessageType");
    case Kind::UnknownWireErrorCode: return tuple("UnknownWireErrorCode");
    case Kind::UnknownCloseCode: return tuple("UnknownCloseCode");
    case Kind::InvalidSessionRule:
      return base::debug_tuple("InvalidSessionRule", frame_type_name(frame_type_));
    case Kind::MisalignedExtensionLength: return tuple("MisalignedExtensionLength");
    case Kind::UnsupportedCriticalExtension: return tuple("UnsupportedCriticalExtension");
    case Kind::ExtensionBlockTooLarge: return tuple("ExtensionBlockTooLarge");
    case Kind::ExtensionValueTooLarge: return tuple("ExtensionValueTooLarge");
    case Kind::PayloadTooLarge: return tuple("PayloadTooLarge");
    case Kind::FrameTooShort: return tuple("FrameTooShort");
    case Kind::PayloadLengthMismatch:
      return base::DebugRecord("PayloadLengthMismatch")
          .field_num("declared_extensions", declared_extensions_)
          .field_num("declared_payload", declared_payload_)
          .field_num("actual_total", actual_total_)
          .finish();
    case Kind::TruncatedExtensionBlock: return "TruncatedExtensionBlock";
    case Kind::TruncatedExtensionValue: return tuple("TruncatedExtensionValue");
    case Kind::TruncatedExtensionPadding: return "TruncatedExtensionPadding";
  }
  return {};
}

std::string PayloadError::display() const {
  switch (kind_) {
    case Kind::FieldTooLong:
      return fmt::format("payload field '{}' too long: {} bytes (max 65535)", field_, number_);
    case Kind::Truncated: return fmt::format("payload truncated while reading field '{}'", field_);
    case Kind::InvalidPresenceFlag:
      return fmt::format("invalid presence flag for field '{}': {}", field_, number_);
    case Kind::InvalidFieldValue: return fmt::format("invalid value for field '{}': {}", field_, reason_);
    case Kind::AllZeroBytes: return fmt::format("field '{}' must not be all zero bytes", field_);
    case Kind::NoTypedPayload:
      return fmt::format("message type {} has no typed payload struct", frame_type_name(frame_type_));
  }
  return {};
}

std::string PayloadError::debug() const {
  switch (kind_) {
    case Kind::FieldTooLong:
      return base::DebugRecord("FieldTooLong").field_str("field", field_).field_num("len", number_).finish();
    case Kind::Truncated: return base::DebugRecord("Truncated").field_str("field", field_).finish();
    case Kind::InvalidPresenceFlag:
      return base::DebugRecord("InvalidPresenceFlag")
          .field_str("field", field_)
          .field_num("value", number_)
          .finish();
    case Kind::InvalidFieldValue:
      return base::DebugRecord("InvalidFieldValue")
          .field_str("field", field_)
          .field_str("reason", reason_)
          .finish();
    case Kind::AllZeroBytes: return base::DebugRecord("AllZeroBytes").field_str("field", field_).finish();
    case Kind::NoTypedPayload: return base::debug_tuple("NoTypedPayload", frame_type_name(frame_type_));
  }
  return {};
}

base::Result<Bytes, WireError> encode_frame(SessionFrame frame) {
  std::uint64_t block_len = 0;
  for (const auto& ext : frame.extensions) block_len += round_up4(4 + std::uint64_t{ext.value.size()});
  if (block_len > kMaxExtensionBlock) return err(WireError::extension_block_too_large(block_len));
  if (frame.payload.size() > kMaxPayload) return err(WireError::payload_too_large(frame.payload.size()));
  if (frame.version != kSessionFrameVersion) return err(WireError::unsupported_frame_version(frame.version));
  // A frame type outside the vocabulary cannot be written (its byte would
  // not decode); it is reported as the decoder would report it.
  if (!frame_type_from_wire(static_cast<std::uint8_t>(frame.frame_type))) {
    return err(WireError::unknown_message_type(static_cast<std::uint8_t>(frame.frame_type)));
  }
  if (session_id_must_be_zero(frame.frame_type) != (frame.session_id == 0)) {
    return err(WireError::invalid_session_rule(frame.frame_type));
  }
  if (block_len % 4 != 0) return err(WireError::misaligned_extension_length(static_cast<std::uint16_t>(block_len)));
  if (auto rule = check_code_rule(frame.frame_type, frame.code); !rule) return err(rule.error());
  for (const auto& ext : frame.extensions) {
    if (ext.value.size() > kMaxExtensionValue) return err(WireError::extension_value_too_large(ext.value.size()));
  }

  Bytes out;
  out.reserve(kSessionFrameHeaderLen + block_len + frame.payload.size());
  ByteWriter w(out);
  w.write_u8(frame.version);
  w.write_u8(static_cast<std::uint8_t>(frame.frame_type));
  w.write_u16_le(frame.header_aux);
  w.write_u64_le(frame.session_id);
  w.write_u32_le(frame.key_epoch);
  w.write_u64_le(frame.sequence_number);
  w.write_u16_le(static_cast<std::uint16_t>(block_len));
  w.write_u16_le(frame.code);
  w.write_u32_le(static_cast<std::uint32_t>(frame.payload.size()));
  for (const auto& ext : frame.extensions) {
    w.write_u16_le(ext.ext_type);
    w.write_u16_le(static_cast<std::uint16_t>(ext.value.size()));
    w.write_bytes(ext.value);
    w.write_zeros(round_up4(ext.value.size()) - ext.value.size());
  }
  w.write_bytes(frame.payload);
  return out;
}

base::Result<SessionFrame, WireError> decode_frame(ByteSpan input) {
  if (input.size() < kSessionFrameHeaderLen) return err(WireError::frame_too_short(input.size()));
  ByteReader r(input);
  const std::uint8_t version = *r.read_u8();
  const std::uint8_t type_byte = *r.read_u8();
  // The type is tested before the version.
  const auto type = frame_type_from_wire(type_byte);
  if (!type) return err(WireError::unknown_message_type(type_byte));
  if (version != kSessionFrameVersion) return err(WireError::unsupported_frame_version(version));

  SessionFrame f;
  f.version = version;
  f.frame_type = *type;
  f.header_aux = *r.read_u16_le();
  f.session_id = *r.read_u64_le();
  f.key_epoch = *r.read_u32_le();
  f.sequence_number = *r.read_u64_le();
  f.extension_length = *r.read_u16_le();
  f.code = *r.read_u16_le();
  f.payload_len = *r.read_u32_le();

  if (f.extension_length % 4 != 0) return err(WireError::misaligned_extension_length(f.extension_length));
  if (auto rule = check_code_rule(f.frame_type, f.code); !rule) return err(rule.error());
  // 64-bit sum: in 32 bits a payload length near 2^32 would wrap and let a
  // short input pass.
  const std::uint64_t declared_total =
      kSessionFrameHeaderLen + std::uint64_t{f.extension_length} + std::uint64_t{f.payload_len};
  if (declared_total != input.size()) {
    return err(WireError::payload_length_mismatch(f.extension_length, f.payload_len, input.size()));
  }

  const std::size_t block_end = kSessionFrameHeaderLen + f.extension_length;
  std::size_t offset = kSessionFrameHeaderLen;
  while (offset < block_end) {
    if (block_end - offset < 4) return err(WireError::truncated_extension_block());
    ByteReader rec(input.subspan(offset, block_end - offset));
    SessionExtension ext;
    ext.ext_type = *rec.read_u16_le();
    const std::uint16_t value_len = *rec.read_u16_le();
    const auto value = rec.read_bytes(value_len);
    if (!value) return err(WireError::truncated_extension_value(ext.ext_type));
    ext.value.assign(value->begin(), value->end());
    if (ext.ext_type & kCriticalExtensionBit) return err(WireError::unsupported_critical_extension(ext.ext_type));
    f.extensions.push_back(std::move(ext));
    offset += 4 + std::size_t{value_len};
    const std::size_t aligned = static_cast<std::size_t>(round_up4(offset));
    if (aligned > block_end) return err(WireError::truncated_extension_padding());
    offset = aligned;
  }
  const ByteSpan payload = input.subspan(block_end);
  f.payload.assign(payload.begin(), payload.end());
  return f;
}

base::Result<void, PayloadError> validate_client_hello(const ClientHelloPayload& h) {
  if (h.version_min == 0) return err(PayloadError::invalid_field_value(kVersionMin, kMustBeNonZero));
  if (h.version_max == 0) return err(PayloadError::invalid_field_value(kVersionMax, kMustBeNonZero));
  if (h.version_max < h.version_min) return err(PayloadError::invalid_field_value(kVersionRange, kVersionOrder));
  if (h.capability_digest == 0) return err(PayloadError::invalid_field_value(kCapabilityDigest, kMustBeNonZero));
  if (h.config_generation == 0) return err(PayloadError::invalid_field_value(kConfigGeneration, kMustBeNonZero));
  if (h.handshake_contribution.empty()) {
    return err(PayloadError::invalid_field_value(kHandshakeContribution, kMustNotBeEmpty));
  }
  return {};
}

base::Result<Bytes, PayloadError> encode_client_hello(const ClientHelloPayload& h) {
  if (auto valid = validate_client_hello(h); !valid) return err(valid.error());
  if (h.handshake_contribution.size() > kMaxPayloadField) {
    return err(PayloadError::field_too_long(kHandshakeContribution, h.handshake_contribution.size()));
  }
  if (h.client_auth_offer && h.client_auth_offer->size() > kMaxPayloadField) {
    return err(PayloadError::field_too_long(kClientAuthOffer, h.client_auth_offer->size()));
  }
  Bytes out;
  out.reserve(25 + h.handshake_contribution.size() + (h.client_auth_offer ? h.client_auth_offer->size() : 0));
  ByteWriter w(out);
  w.write_u16_le(h.version_min);
  w.write_u16_le(h.version_max);
  w.write_u64_le(h.capability_digest);
  w.write_u64_le(h.config_generation);
  w.write_u16_le(static_cast<std::uint16_t>(h.handshake_contribution.size()));
  w.write_bytes(h.handshake_contribution);
  if (h.client_auth_offer) {
    w.write_u8(1);
    w.write_u16_le(static_cast<std::uint16_t>(h.client_auth_offer->size()));
    w.write_bytes(*h.client_auth_offer);
  } else {
    w.write_u8(0);
  }
  return out;
}

base::Result<ServerHelloPayload, PayloadError> decode_server_hello(ByteSpan input) {
  ByteReader r(input);
  ServerHelloPayload h;
  auto selected = r.read_u16_le();
  if (!selected) return err(PayloadError::truncated(kSelectedVersion));
  auto digest = r.read_u64_le();
  if (!digest) return err(PayloadError::truncated(kCapabilityDigest));
  auto generation = r.read_u64_le();
  if (!generation) return err(PayloadError::truncated(kConfigGeneration));
  auto contribution_len = r.read_u16_le();
  if (!contribution_len) return err(PayloadError::truncated(kServerContribution));
  auto contribution = r.read_bytes(*contribution_len);
  if (!contribution) return err(PayloadError::truncated(kServerContribution));
  auto identity_len = r.read_u16_le();
  if (!identity_len) return err(PayloadError::truncated(kServerIdentityRef));
  auto identity = r.read_bytes(*identity_len);
  if (!identity) return err(PayloadError::truncated(kServerIdentityRef));
  h.selected_version = *selected;
  h.capability_digest = *digest;
  h.config_generation = *generation;
  h.server_contribution.assign(contribution->begin(), contribution->end());
  h.server_identity_ref.assign(identity->begin(), identity->end());
  return h;
}

base::Result<void, PayloadError> validate_server_hello(const ServerHelloPayload& h) {
  if (h.selected_version == 0) return err(PayloadError::invalid_field_value(kSelectedVersion, kMustBeNonZero));
  if (h.capability_digest == 0) return err(PayloadError::invalid_field_value(kCapabilityDigest, kMustBeNonZero));
  if (h.config_generation == 0) return err(PayloadError::invalid_field_value(kConfigGeneration, kMustBeNonZero));
  if (h.server_contribution.empty()) {
    return err(PayloadError::invalid_field_value(kServerContribution, kMustNotBeEmpty));
  }
  if (h.server_identity_ref.empty()) {
    return err(PayloadError::invalid_field_value(kServerIdentityRef, kMustNotBeEmpty));
  }
  return {};
}

base::Result<SessionReadyPayload, PayloadError> decode_session_ready(ByteSpan input) {
  ByteReader r(input);
  SessionReadyPayload p;
  auto epoch = r.read_u32_le();
  if (!epoch) return err(PayloadError::truncated(kKeyEpoch));
  auto lifetime = r.read_u32_le();
  if (!lifetime) return err(PayloadError::truncated(kMaxLifetimeSecs));
  auto resume = r.read_u32_le();
  if (!resume) return err(PayloadError::truncated(kMaxResumeWindowSecs));
  if (*epoch == 0) return err(PayloadError::invalid_field_value(kKeyEpoch, kMustBeNonZero));
  p.key_epoch = *epoch;
  p.max_lifetime_secs = *lifetime;
  p.max_resume_window_secs = *resume;
  return p;
}

}  // namespace velt::veil
