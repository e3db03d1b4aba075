#pragma once
// Session frames: the unit of the canonical session protocol. A frame is a
// fixed 32-byte little-endian header, a block of 4-byte-aligned extension
// records and a payload. The codec is pure: bytes in, records out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velt/base/bytes.hpp"
#include "velt/base/result.hpp"

namespace velt::veil {

// The in-memory value is the wire code.
enum class FrameType : std::uint8_t {
  ClientHello = 1,
  ServerHello = 2,
  HandshakeReject = 3,
  SessionReady = 16,
  Keepalive = 17,
  Close = 18,
  Error = 19,
  ResumeRequest = 32,
  ResumeAccept = 33,
  ResumeReject = 34,
  RekeyRequest = 48,
  RekeyAck = 49,
  RekeyReject = 50,
  Data = 64,
};

// "ClientHello", "SessionReady", ... (display and debug form alike).
std::string_view frame_type_name(FrameType type);
// The frame type of a wire byte, or nothing for any other value.
std::optional<FrameType> frame_type_from_wire(std::uint8_t code);

// The code field of HandshakeReject, Error, ResumeReject and RekeyReject.
enum class WireErrorCode : std::uint16_t {
  AuthFailure = 1,
  VersionMismatch = 2,
  CapabilityMismatch = 3,
  ResumeRejected = 4,
  RekeyFailed = 5,
  ServerOverloadOrUnavailable = 6,
  ConfigSchemaMismatch = 7,
  OperatorPolicyRejection = 8,
  UnsupportedExtension = 9,
  MalformedFrame = 10,
  ReplayRejected = 11,
};

std::string_view wire_error_code_name(WireErrorCode code);
std::optional<WireErrorCode> wire_error_code_from_wire(std::uint16_t code);

inline constexpr std::size_t kSessionFrameHeaderLen = 32;
inline constexpr std::uint8_t kSessionFrameVersion = 1;
// Close codes run from 0 to this value; they carry no names.
inline constexpr std::uint16_t kMaxCloseCode = 6;

struct SessionExtension {
  std::uint16_t ext_type = 0;  // 0x8000 set: critical
  base::Bytes value{};

  friend bool operator==(const SessionExtension&, const SessionExtension&) = default;
};

struct SessionFrame {
  std::uint8_t version = kSessionFrameVersion;
  FrameType frame_type = FrameType::ClientHello;
  std::uint16_t header_aux = 0;
  std::uint64_t session_id = 0;
  std::uint32_t key_epoch = 0;
  std::uint64_t sequence_number = 0;
  // As declared on the wire; the encoder computes its own.
  std::uint16_t extension_length = 0;
  std::uint16_t code = 0;
  // As declared on the wire; the encoder writes the payload's own length.
  std::uint32_t payload_len = 0;
  std::vector<SessionExtension> extensions{};
  base::Bytes payload{};

  friend bool operator==(const SessionFrame&, const SessionFrame&) = default;
};

// Errors of the frame codec.
class WireError {
 public:
  enum class Kind : std::uint8_t {
    UnsupportedFrameVersion,
    UnknownMessageType,
    UnknownWireErrorCode,
    UnknownCloseCode,
    InvalidSessionRule,
    MisalignedExtensionLength,
    UnsupportedCriticalExtension,
    ExtensionBlockTooLarge,
    ExtensionValueTooLarge,
    PayloadTooLarge,
    FrameTooShort,
    PayloadLengthMismatch,
    TruncatedExtensionBlock,
    TruncatedExtensionValue,
    TruncatedExtensionPadding,
  };

  static WireError unsupported_frame_version(std::uint8_t version) { return {Kind::UnsupportedFrameVersion, version}; }
  static WireError unknown_message_type(std::uint8_t type) { return {Kind::UnknownMessageType, type}; }
  static WireError unknown_wire_error_code(std::uint16_t code) { return {Kind::UnknownWireErrorCode, code}; }
  static WireError unknown_close_code(std::uint16_t code) { return {Kind::UnknownCloseCode, code}; }
  static WireError invalid_session_rule(FrameType type) {
    WireError e(Kind::InvalidSessionRule, 0);
    e.frame_type_ = type;
    return e;
  }
  static WireError misaligned_extension_length(std::uint16_t len) { return {Kind::MisalignedExtensionLength, len}; }
  static WireError unsupported_critical_extension(std::uint16_t ext_type) {
    return {Kind::UnsupportedCriticalExtension, ext_type};
  }
  static WireError extension_block_too_large(std::uint64_t size) { return {Kind::ExtensionBlockTooLarge, size}; }
  static WireError extension_value_too_large(std::uint64_t size) { return {Kind::ExtensionValueTooLarge, size}; }
  static WireError payload_too_large(std::uint64_t size) { return {Kind::PayloadTooLarge, size}; }
  static WireError frame_too_short(std::uint64_t len) { return {Kind::FrameTooShort, len}; }
  static WireError payload_length_mismatch(std::uint64_t declared_extensions, std::uint64_t declared_payload,
                                           std::uint64_t actual_total) {
    WireError e(Kind::PayloadLengthMismatch, 0);
    e.declared_extensions_ = declared_extensions;
    e.declared_payload_ = declared_payload;
    e.actual_total_ = actual_total;
    return e;
  }
  static WireError truncated_extension_block() { return {Kind::TruncatedExtensionBlock, 0}; }
  static WireError truncated_extension_value(std::uint16_t ext_type) { return {Kind::TruncatedExtensionValue, ext_type}; }
  static WireError truncated_extension_padding() { return {Kind::TruncatedExtensionPadding, 0}; }

  WireError() : WireError(Kind::TruncatedExtensionBlock, 0) {}

  Kind kind() const { return kind_; }
  // The one number a variant carries (version, type byte, code, length, size).
  std::uint64_t value() const { return value_; }
  FrameType frame_type() const { return frame_type_; }
  std::uint64_t declared_extensions() const { return declared_extensions_; }
  std::uint64_t declared_payload() const { return declared_payload_; }
  std::uint64_t actual_total() const { return actual_total_; }

  // "frame too short: 31 bytes (minimum 32)", "unknown close code: 0x0007", ...
  std::string display() const;
  // `FrameTooShort(31)`, `InvalidSessionRule(ClientHello)`, ...
  std::string debug() const;

  friend bool operator==(const WireError&, const WireError&) = default;

 private:
  WireError(Kind kind, std::uint64_t value) : kind_(kind), value_(value) {}

  Kind kind_;
  std::uint64_t value_ = 0;
  FrameType frame_type_ = FrameType::ClientHello;
  std::uint64_t declared_extensions_ = 0;
  std::uint64_t declared_payload_ = 0;
  std::uint64_t actual_total_ = 0;
};

// Errors of the typed payloads. Field names and reasons are fixed texts of
// the program, so they are held as views of static strings.
class PayloadError {
 public:
  enum class Kind : std::uint8_t {
    FieldTooLong,
    Truncated,
    InvalidPresenceFlag,
    InvalidFieldValue,
    AllZeroBytes,
    NoTypedPayload,
  };

  static PayloadError field_too_long(std::string_view field, std::uint64_t len) {
    PayloadError e(Kind::FieldTooLong, field);
    e.number_ = len;
    return e;
  }
  static PayloadError truncated(std::string_view field) { return {Kind::Truncated, field}; }
  static PayloadError invalid_presence_flag(std::string_view field, std::uint8_t value) {
    PayloadError e(Kind::InvalidPresenceFlag, field);
    e.number_ = value;
    return e;
  }
  static PayloadError invalid_field_value(std::string_view field, std::string_view reason) {
    PayloadError e(Kind::InvalidFieldValue, field);
    e.reason_ = reason;
    return e;
  }
  static PayloadError all_zero_bytes(std::string_view field) { return {Kind::AllZeroBytes, field}; }
  static PayloadError no_typed_payload(FrameType type) {
    PayloadError e(Kind::NoTypedPayload, {});
    e.frame_type_ = type;
    return e;
  }

  PayloadError() : PayloadError(Kind::Truncated, {}) {}

  Kind kind() const { return kind_; }
  std::string_view field() const { return field_; }
  // `len` of FieldTooLong, `value` of InvalidPresenceFlag.
  std::uint64_t number() const { return number_; }
  std::string_view reason() const { return reason_; }
  FrameType frame_type() const { return frame_type_; }

  std::string display() const;
  // `Truncated { field: "key_epoch" }`, `NoTypedPayload(Keepalive)`, ...
  std::string debug() const;

  friend bool operator==(const PayloadError&, const PayloadError&) = default;

 private:
  PayloadError(Kind kind, std::string_view field) : kind_(kind), field_(field) {}

  Kind kind_;
  std::string_view field_;
  std::uint64_t number_ = 0;
  std::string_view reason_;
  FrameType frame_type_ = FrameType::ClientHello;
};

// Frame codec. `decode_frame` takes exactly one frame; the result owns copies
// of the extension values and the payload.
base::Result<base::Bytes, WireError> encode_frame(SessionFrame frame);
base::Result<SessionFrame, WireError> decode_frame(base::ByteSpan input);

// ClientHello payload: what the client offers.
struct ClientHelloPayload {
  std::uint16_t version_min = 0;
  std::uint16_t version_max = 0;
  std::uint64_t capability_digest = 0;
  std::uint64_t config_generation = 0;
  base::Bytes handshake_contribution{};
  std::optional<base::Bytes> client_auth_offer{};
};

// The sender's checks, in order (InvalidFieldValue).
base::Result<void, PayloadError> validate_client_hello(const ClientHelloPayload& hello);
// Validates, then writes the fields in wire order.
base::Result<base::Bytes, PayloadError> encode_client_hello(const ClientHelloPayload& hello);

// ServerHello payload: what the server selected.
struct ServerHelloPayload {
  std::uint16_t selected_version = 0;
  std::uint64_t capability_digest = 0;
  std::uint64_t config_generation = 0;
  base::Bytes server_contribution{};
  base::Bytes server_identity_ref{};

  friend bool operator==(const ServerHelloPayload&, const ServerHelloPayload&) = default;
};

// Reads the fields; bytes after the identity reference are ignored.
base::Result<ServerHelloPayload, PayloadError> decode_server_hello(base::ByteSpan input);
// The receiver's checks after decoding, in order (InvalidFieldValue).
base::Result<void, PayloadError> validate_server_hello(const ServerHelloPayload& hello);

// SessionReady payload; bytes after the twelfth are ignored.
struct SessionReadyPayload {
  std::uint32_t key_epoch = 0;
  std::uint32_t max_lifetime_secs = 0;
  std::uint32_t max_resume_window_secs = 0;

  friend bool operator==(const SessionReadyPayload&, const SessionReadyPayload&) = default;
};

base::Result<SessionReadyPayload, PayloadError> decode_session_ready(base::ByteSpan input);

}  // namespace velt::veil
