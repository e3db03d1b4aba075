#pragma once
// NativeUdpError, the error of the native UDP v2 side channel, with the
// families under it. A wrapping variant shows its inner error's debug form
// (`Name`, `Name(v)`, `Name { a: 1 }`), except `Protocol`, which shows the
// TWXP error's display text.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "velt/veil/session_error.hpp"
#include "velt/veil/twxp.hpp"

namespace velt::veil {

// ---- key material (raised while the session set-up derives the keys) ------

enum class KdfContextError : std::uint8_t {
  ZeroSessionIdentifier,
  ZeroKeyEpoch,
  ZeroConnectionId,
  ZeroClientRandom,
  ZeroServerRandom,
};
std::string_view debug_name(KdfContextError e);

class KdfError {
 public:
  enum class Kind : std::uint8_t { Context, HkdfExpand };
  static KdfError context(KdfContextError e) { return KdfError(Kind::Context, e); }
  static KdfError hkdf_expand() { return KdfError(Kind::HkdfExpand, KdfContextError::ZeroSessionIdentifier); }

  Kind kind() const { return kind_; }
  KdfContextError context_error() const { return context_; }
  // `Context(ZeroKeyEpoch)`, `HkdfExpand`
  std::string debug() const;
  friend bool operator==(const KdfError&, const KdfError&) = default;

 private:
  KdfError(Kind kind, KdfContextError context) : kind_(kind), context_(context) {}
  Kind kind_;
  KdfContextError context_;
};

class ExporterKeyError {
 public:
  enum class Kind : std::uint8_t { WrongLength, AllZero };
  static ExporterKeyError wrong_length(std::uint64_t expected, std::uint64_t actual) {
    return ExporterKeyError(Kind::WrongLength, expected, actual);
  }
  static ExporterKeyError all_zero() { return ExporterKeyError(Kind::AllZero, 0, 0); }

  Kind kind() const { return kind_; }
  std::uint64_t expected() const { return expected_; }
  std::uint64_t actual() const { return actual_; }
  // `WrongLength { expected: 32, actual: 16 }`, `AllZero`
  std::string debug() const;
  friend bool operator==(const ExporterKeyError&, const ExporterKeyError&) = default;

 private:
  ExporterKeyError(Kind kind, std::uint64_t expected, std::uint64_t actual)
      : kind_(kind), expected_(expected), actual_(actual) {}
  Kind kind_;
  std::uint64_t expected_;
  std::uint64_t actual_;
};

class KeyMaterialError {
 public:
  enum class Kind : std::uint8_t { KeySchedule, Exporter };
  static KeyMaterialError key_schedule(KdfError e) { return KeyMaterialError(Kind::KeySchedule, e); }
  static KeyMaterialError exporter(ExporterKeyError e) { return KeyMaterialError(Kind::Exporter, e); }

  Kind kind() const { return kind_; }
  const KdfError* kdf() const { return std::get_if<KdfError>(&inner_); }
  const ExporterKeyError* exporter_error() const { return std::get_if<ExporterKeyError>(&inner_); }
  // `KeySchedule(Context(ZeroKeyEpoch))`, `Exporter(AllZero)`
  std::string debug() const;
  friend bool operator==(const KeyMaterialError&, const KeyMaterialError&) = default;

 private:
  KeyMaterialError(Kind kind, std::variant<KdfError, ExporterKeyError> inner) : kind_(kind), inner_(inner) {}
  Kind kind_;
  std::variant<KdfError, ExporterKeyError> inner_;
};

// ---- packets ----------------------------------------------------------------

class UdpV2PacketError {
 public:
  enum class Kind : std::uint8_t {
    ZeroAssociationId,
    PayloadTooLarge,
    WireTooShort,
    WireTooLarge,
    UnexpectedRoutingTag,
    UnexpectedKeyEpoch,
    ZeroPacketNumber,
    PacketCounterExhausted,
    AuthenticationFailed,
    ReservedFlags,
    PayloadLengthMismatch,
  };

  static UdpV2PacketError zero_association_id() { return {Kind::ZeroAssociationId}; }
  static UdpV2PacketError payload_too_large(std::uint64_t actual, std::uint64_t maximum) {
    return {Kind::PayloadTooLarge, actual, maximum};
  }
  static UdpV2PacketError wire_too_short(std::uint64_t actual, std::uint64_t minimum) {
    return {Kind::WireTooShort, actual, minimum};
  }
  static UdpV2PacketError wire_too_large(std::uint64_t actual, std::uint64_t maximum) {
    return {Kind::WireTooLarge, actual, maximum};
  }
  static UdpV2PacketError unexpected_routing_tag() { return {Kind::UnexpectedRoutingTag}; }
  static UdpV2PacketError unexpected_key_epoch(std::uint32_t expected, std::uint32_t actual) {
    return {Kind::UnexpectedKeyEpoch, expected, actual};
  }
  static UdpV2PacketError zero_packet_number() { return {Kind::ZeroPacketNumber}; }
  static UdpV2PacketError packet_counter_exhausted() { return {Kind::PacketCounterExhausted}; }
  static UdpV2PacketError authentication_failed() { return {Kind::AuthenticationFailed}; }
  static UdpV2PacketError reserved_flags(std::uint8_t flags) { return {Kind::ReservedFlags, flags}; }
  static UdpV2PacketError payload_length_mismatch(std::uint64_t declared, std::uint64_t actual) {
    return {Kind::PayloadLengthMismatch, declared, actual};
  }

  UdpV2PacketError() : UdpV2PacketError(Kind::AuthenticationFailed) {}

  Kind kind() const { return kind_; }
  // The variant's numbers in field order: actual/maximum, actual/minimum,
  // expected/actual, declared/actual; the flags byte of ReservedFlags.
  std::uint64_t first() const { return first_; }
  std::uint64_t second() const { return second_; }

  std::string debug() const;
  friend bool operator==(const UdpV2PacketError&, const UdpV2PacketError&) = default;

 private:
  UdpV2PacketError(Kind kind, std::uint64_t first = 0, std::uint64_t second = 0)
      : kind_(kind), first_(first), second_(second) {}
  Kind kind_;
  std::uint64_t first_;
  std::uint64_t second_;
};

class AssociationError {
 public:
  enum class Kind : std::uint8_t {
    ZeroSessionIdentifier,
    ZeroKeyEpoch,
    ZeroAssociationId,
    AssociationCapacityExceeded,
    Replay,
  };

  static AssociationError zero_session_identifier() { return {Kind::ZeroSessionIdentifier}; }
  static AssociationError zero_key_epoch() { return {Kind::ZeroKeyEpoch}; }
  static AssociationError zero_association_id() { return {Kind::ZeroAssociationId}; }
  static AssociationError association_capacity_exceeded(std::uint64_t capacity) {
    AssociationError e(Kind::AssociationCapacityExceeded);
    e.capacity_ = capacity;
    return e;
  }
  static AssociationError replay(ReplayError r) {
    AssociationError e(Kind::Replay);
    e.replay_ = r;
    return e;
  }

  Kind kind() const { return kind_; }
  std::uint64_t capacity() const { return capacity_; }
  ReplayError replay_error() const { return replay_; }

  // `AssociationCapacityExceeded { capacity: 64 }`, `Replay(Duplicate)`
  std::string debug() const;
  friend bool operator==(const AssociationError&, const AssociationError&) = default;

 private:
  AssociationError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint64_t capacity_ = 0;
  ReplayError replay_ = ReplayError::ZeroSequenceNumber;
};

class PathControlError {
 public:
  enum class Kind : std::uint8_t { WrongLength, UnknownOpcode, ZeroToken };

  static PathControlError wrong_length(std::uint64_t actual, std::uint64_t expected) {
    return {Kind::WrongLength, actual, expected};
  }
  static PathControlError unknown_opcode(std::uint8_t opcode) { return {Kind::UnknownOpcode, opcode, 0}; }
  static PathControlError zero_token() { return {Kind::ZeroToken, 0, 0}; }

  Kind kind() const { return kind_; }
  // actual/expected of WrongLength; the opcode of UnknownOpcode.
  std::uint64_t first() const { return first_; }
  std::uint64_t second() const { return second_; }

  // `WrongLength { actual: 16, expected: 17 }`, `UnknownOpcode(3)`, `ZeroToken`
  std::string debug() const;
  friend bool operator==(const PathControlError&, const PathControlError&) = default;

 private:
  PathControlError(Kind kind, std::uint64_t first, std::uint64_t second)
      : kind_(kind), first_(first), second_(second) {}
  Kind kind_;
  std::uint64_t first_;
  std::uint64_t second_;
};

enum class PathChallengeError : std::uint8_t {
  ZeroChallengeTtl,
  ChallengeGenerationFailed,
  CandidateIsCurrent,
  ChallengeAlreadyPending,
  DeadlineOverflow,
  NoChallengePending,
  ChallengeExpired,
  ResponseAddressMismatch,
  ResponseTokenMismatch,
};
std::string_view debug_name(PathChallengeError e);

// ---- NativeUdpError ---------------------------------------------------------

class NativeUdpError {
 public:
  enum class Kind : std::uint8_t {
    Material,
    Packet,
    Replay,
    PathControl,
    Path,
    Protocol,
    AssociationMismatch,
    StateLockPoisoned,
    MissingInitialApplicationPacket,
    Expired,
    Revoked,
  };

  static NativeUdpError material(KeyMaterialError e) { return NativeUdpError(Kind::Material, e); }
  static NativeUdpError packet(UdpV2PacketError e) { return NativeUdpError(Kind::Packet, e); }
  static NativeUdpError replay(AssociationError e) { return NativeUdpError(Kind::Replay, e); }
  static NativeUdpError path_control(PathControlError e) { return NativeUdpError(Kind::PathControl, e); }
  static NativeUdpError path(PathChallengeError e) { return NativeUdpError(Kind::Path, e); }
  static NativeUdpError protocol(TwxpError e) { return NativeUdpError(Kind::Protocol, e); }
  static NativeUdpError association_mismatch(std::uint32_t outer, std::uint32_t inner) {
    NativeUdpError e(Kind::AssociationMismatch, std::monostate{});
    e.outer_ = outer;
    e.inner_assoc_ = inner;
    return e;
  }
  static NativeUdpError state_lock_poisoned() { return NativeUdpError(Kind::StateLockPoisoned, std::monostate{}); }
  static NativeUdpError missing_initial_application_packet() {
    return NativeUdpError(Kind::MissingInitialApplicationPacket, std::monostate{});
  }
  static NativeUdpError expired() { return NativeUdpError(Kind::Expired, std::monostate{}); }
  static NativeUdpError revoked() { return NativeUdpError(Kind::Revoked, std::monostate{}); }

  NativeUdpError() : NativeUdpError(Kind::Expired, std::monostate{}) {}

  Kind kind() const { return kind_; }
  const KeyMaterialError* material_error() const { return std::get_if<KeyMaterialError>(&inner_); }
  const UdpV2PacketError* packet_error() const { return std::get_if<UdpV2PacketError>(&inner_); }
  const AssociationError* replay_error() const { return std::get_if<AssociationError>(&inner_); }
  const PathControlError* path_control_error() const { return std::get_if<PathControlError>(&inner_); }
  const PathChallengeError* path_error() const { return std::get_if<PathChallengeError>(&inner_); }
  const TwxpError* twxp_error() const { return std::get_if<TwxpError>(&inner_); }
  std::uint32_t outer() const { return outer_; }
  std::uint32_t inner() const { return inner_assoc_; }

  // "Native UDP v2 packet rejected: WireTooShort { actual: 50, minimum: 51 }", ...
  std::string display() const;
  // `Packet(WireTooShort { actual: 50, minimum: 51 })`, ...
  std::string debug() const;
  friend bool operator==(const NativeUdpError&, const NativeUdpError&) = default;

 private:
  using Inner = std::variant<std::monostate, KeyMaterialError, UdpV2PacketError, AssociationError, PathControlError,
                             PathChallengeError, TwxpError>;
  NativeUdpError(Kind kind, Inner inner) : kind_(kind), inner_(inner) {}

  Kind kind_;
  Inner inner_;
  std::uint32_t outer_ = 0;
  std::uint32_t inner_assoc_ = 0;
};

// ---- legacy path and the datagram-level error ---------------------------------

// The plain failures of the legacy sealed datagram.
enum class LegacyUdpError : std::uint8_t { EncryptFailed, DecryptFailed, InvalidPacketHeader };
// "native UDP: encrypt failed", "native UDP: decrypt failed", "native UDP: invalid packet header"
std::string_view legacy_udp_error_text(LegacyUdpError e);

// The failure of sealing or receiving one native datagram, whatever the
// owner's format: a NativeUdpError on the canonical path, a TWXP error or a
// legacy failure on the legacy path. Shown by its own text.
class NativeUdpDatagramError {
 public:
  NativeUdpDatagramError(NativeUdpError e) : inner_(e) {}  // NOLINT: implicit on purpose
  NativeUdpDatagramError(TwxpError e) : inner_(e) {}       // NOLINT
  NativeUdpDatagramError(LegacyUdpError e) : inner_(e) {}  // NOLINT
  NativeUdpDatagramError() : inner_(NativeUdpError{}) {}

  const NativeUdpError* native() const { return std::get_if<NativeUdpError>(&inner_); }
  const TwxpError* twxp() const { return std::get_if<TwxpError>(&inner_); }
  const LegacyUdpError* legacy() const { return std::get_if<LegacyUdpError>(&inner_); }

  std::string display() const;
  std::string debug() const;
  friend bool operator==(const NativeUdpDatagramError&, const NativeUdpDatagramError&) = default;

 private:
  std::variant<NativeUdpError, TwxpError, LegacyUdpError> inner_;
};

}  // namespace velt::veil
