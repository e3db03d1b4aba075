/*
 * Builds the error values of the native UDP side channel as a tree: a scoped enum names the kind
 * at each level, and a static factory pairs that kind with its numbers or with the error one level
 * down. Key, packet, association and path errors are made at the leaves, then wrapped by the
 * matching NativeUdpError factory, so the path to the cause stays readable through the typed
 * accessors and in the printed text. NativeUdpDatagramError sits on top and holds one of three
 * alternatives, which lets canonical and legacy flows report through a single type.
 */
#pragma once
// NativeUdpError, the error of the native UDP v2 side channel, with the
// families under it. A wrapping variant shows its inner error's debug form
// (`Name`, `Name(v)`, `Name { a: 1 }`), except `Protocol`, which shows the
// TWXP error's display text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "velt/base/error_family.hpp"
#include "velt/veil/session_error.hpp"
#include "velt/veil/twxp.hpp"

namespace velt::veil {

// ---- key material (raised while the session set-up derives the keys) ------

enum class KdfContextError : std::uint8_t {
  // Reasons a key-derivation input is refused. ZeroKeyEpoch and ZeroSessionIdentifier also exist
  // in AssociationErrorKind; the enums are scoped, so the two sets don't mix and the nesting tells
  // them apart: `Material(KeySchedule(Context(ZeroKeyEpoch)))` here, `Replay(ZeroKeyEpoch)` there.
  ZeroSessionIdentifier,
  ZeroKeyEpoch,
  ZeroConnectionId,
  ZeroClientRandom,
  ZeroServerRandom,
};
std::string_view debug_name(KdfContextError e);

enum class KdfErrorKind : std::uint8_t { Context, HkdfExpand };

// Context carries the refused input as its payload; HkdfExpand carries nothing, so only the kind
// identifies it.
class KdfError : public base::ErrorFamily<KdfError, KdfErrorKind, KdfContextError> {
 public:
  static KdfError context(KdfContextError e) { return {Kind::Context, e}; }
  static KdfError hkdf_expand() { return KdfError(Kind::HkdfExpand); }

  const KdfContextError* context_error() const { return payload<KdfContextError>(); }
  // `Context(ZeroKeyEpoch)`, `HkdfExpand`
  static std::span<const base::ErrorVariant> variants();

 private:
  using ErrorFamily::ErrorFamily;
};

enum class ExporterKeyErrorKind : std::uint8_t { WrongLength, AllZero };

class ExporterKeyError : public base::ErrorFamily<ExporterKeyError, ExporterKeyErrorKind> {
 public:
  // Takes expected before actual, the reverse of PathControlError::wrong_length. Both arguments
  // are plain 64-bit integers, so a swapped call still compiles and merely prints misleading
  // numbers.
  static ExporterKeyError wrong_length(std::uint64_t expected, std::uint64_t actual) {
    return {Kind::WrongLength, base::ErrorNumbers{expected, actual, 0}};
  }
  static ExporterKeyError all_zero() { return ExporterKeyError(Kind::AllZero); }

  // `WrongLength { expected: 32, actual: 16 }`, `AllZero`
  static std::span<const base::ErrorVariant> variants();

 private:
  using ErrorFamily::ErrorFamily;
};

enum class KeyMaterialErrorKind : std::uint8_t { KeySchedule, Exporter };

// Joins the two sources of key failure. Each kind has its own payload type, which is what lets the
// accessors below look the inner error up by type alone.
class KeyMaterialError : public base::ErrorFamily<KeyMaterialError, KeyMaterialErrorKind, KdfError, ExporterKeyError> {
 public:
  static KeyMaterialError key_schedule(KdfError e) { return {Kind::KeySchedule, e}; }
  static KeyMaterialError exporter(ExporterKeyError e) { return {Kind::Exporter, e}; }

  const KdfError* kdf() const { return payload<KdfError>(); }
  const ExporterKeyError* exporter_error() const { return payload<ExporterKeyError>(); }
  // `KeySchedule(Context(ZeroKeyEpoch))`, `Exporter(AllZero)`
  static std::span<const base::ErrorVariant> variants();

 private:
  using ErrorFamily::ErrorFamily;
};

// ---- packets ----------------------------------------------------------------

enum class UdpV2PacketErrorKind : std::uint8_t {
  // The order roughly follows a packet's life: the first two concern what the sender hands in,
  // while ReservedFlags and PayloadLengthMismatch concern the inner header, readable only after
  // the tag has verified.
  ZeroAssociationId,
  PayloadTooLarge,
  WireTooShort,
  WireTooLarge,
  UnexpectedRoutingTag,
  UnexpectedKeyEpoch,
  // Packet numbers start at 1, so 0 can't come from a valid sender. The owner's counter also uses
  // 0 to mark that UINT64_MAX was taken, which is the state PacketCounterExhausted reports;
  // wrapping round instead would reuse nonces under the same key.
  ZeroPacketNumber,
  PacketCounterExhausted,
  AuthenticationFailed,
  ReservedFlags,
  PayloadLengthMismatch,
};

class UdpV2PacketError : public base::ErrorFamily<UdpV2PacketError, UdpV2PacketErrorKind> {
 public:
  static UdpV2PacketError zero_association_id() { return UdpV2PacketError(Kind::ZeroAssociationId); }
  static UdpV2PacketError payload_too_large(std::uint64_t actual, std::uint64_t maximum) {
    return {Kind::PayloadTooLarge, base::ErrorNumbers{actual, maximum, 0}};
  }
  // The minimum is the fixed overhead: 28 bytes of outer header, 7 of inner header and 16 of tag
  // make 51, so a 50-byte packet can't hold even an empty payload.
  static UdpV2PacketError wire_too_short(std::uint64_t actual, std::uint64_t minimum) {
    return {Kind::WireTooShort, base::ErrorNumbers{actual, minimum, 0}};
  }
  static UdpV2PacketError wire_too_large(std::uint64_t actual, std::uint64_t maximum) {
    return {Kind::WireTooLarge, base::ErrorNumbers{actual, maximum, 0}};
  }
  static UdpV2PacketError unexpected_routing_tag() { return UdpV2PacketError(Kind::UnexpectedRoutingTag); }
  // Expected comes first here, unlike the size errors above, which put the actual value first.
  static UdpV2PacketError unexpected_key_epoch(std::uint32_t expected, std::uint32_t actual) {
    return {Kind::UnexpectedKeyEpoch, base::ErrorNumbers{expected, actual, 0}};
  }
  static UdpV2PacketError zero_packet_number() { return UdpV2PacketError(Kind::ZeroPacketNumber); }
  static UdpV2PacketError packet_counter_exhausted() { return UdpV2PacketError(Kind::PacketCounterExhausted); }
  static UdpV2PacketError authentication_failed() { return UdpV2PacketError(Kind::AuthenticationFailed); }
  static UdpV2PacketError reserved_flags(std::uint8_t flags) {
    return {Kind::ReservedFlags, base::ErrorNumbers{flags, 0, 0}};
  }
  // Compares the length field of the inner header with the bytes really present. A 61-byte packet
  // leaves 61 - 51 = 10 payload bytes, so a field saying 12 gives declared 12, actual 10.
  static UdpV2PacketError payload_length_mismatch(std::uint64_t declared, std::uint64_t actual) {
    return {Kind::PayloadLengthMismatch, base::ErrorNumbers{declared, actual, 0}};
  }

  // A default-constructed value is a real error, equal in kind to a failed tag check, and not an
  // empty or "no error" state.
  UdpV2PacketError() : ErrorFamily(Kind::AuthenticationFailed) {}

  // `WireTooShort { actual: 50, minimum: 51 }`, `ReservedFlags(4)`, ...
  static std::span<const base::ErrorVariant> variants();

 private:
  using ErrorFamily::ErrorFamily;
};

enum class AssociationErrorKind : std::uint8_t {
  ZeroSessionIdentifier,
  ZeroKeyEpoch,
  ZeroAssociationId,
  AssociationCapacityExceeded,
  Replay,
};

class AssociationError : public base::ErrorFamily<AssociationError, AssociationErrorKind, ReplayError> {
 public:
  static AssociationError zero_session_identifier() { return AssociationError(Kind::ZeroSessionIdentifier); }
  static AssociationError zero_key_epoch() { return AssociationError(Kind::ZeroKeyEpoch); }
  static AssociationError zero_association_id() { return AssociationError(Kind::ZeroAssociationId); }
  // The capacity goes in the first number slot; the other two are zero filler.
  static AssociationError association_capacity_exceeded(std::uint64_t capacity) {
    return {Kind::AssociationCapacityExceeded, base::ErrorNumbers{capacity, 0, 0}};
  }
  // Wraps the verdict of the anti-replay window. Inside a NativeUdpError the name appears twice,
  // as in `Replay(Replay(Duplicate))`: the outer one means the association table, the inner one
  // the window.
  static AssociationError replay(ReplayError r) { return {Kind::Replay, r}; }

  const ReplayError* replay_error() const { return payload<ReplayError>(); }

  // `AssociationCapacityExceeded { capacity: 64 }`, `Replay(Duplicate)`
  static std::span<const base::ErrorVariant> variants();

 private:
  using ErrorFamily::ErrorFamily;
};

enum class PathControlErrorKind : std::uint8_t { WrongLength, UnknownOpcode, ZeroToken };

class PathControlError : public base::ErrorFamily<PathControlError, PathControlErrorKind> {
 public:
  // Takes actual before expected. The expected 17 bytes are one opcode byte and a 16-byte token.
  static PathControlError wrong_length(std::uint64_t actual, std::uint64_t expected) {
    return {Kind::WrongLength, base::ErrorNumbers{actual, expected, 0}};
  }
  // Opcodes 1 (challenge) and 2 (response) are the known ones, so 3 ends up here with its value
  // kept for the text.
  static PathControlError unknown_opcode(std::uint8_t opcode) {
    return {Kind::UnknownOpcode, base::ErrorNumbers{opcode, 0, 0}};
  }
  static PathControlError zero_token() { return PathControlError(Kind::ZeroToken); }

  // `WrongLength { actual: 16, expected: 17 }`, `UnknownOpcode(3)`, `ZeroToken`
  static std::span<const base::ErrorVariant> variants();

 private:
  using ErrorFamily::ErrorFamily;
};

// A plain enum with no numbers to carry, so it has debug_name in place of a variants table and
// serves directly as a payload of NativeUdpError.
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

enum class NativeUdpErrorKind : std::uint8_t {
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

// The six payload types are all distinct, one per wrapping kind. Adding a second kind with an
// existing payload type would leave the accessors unable to say which kind they found, so callers
// would then have to check the kind too.
class NativeUdpError
    : public base::ErrorFamily<NativeUdpError, NativeUdpErrorKind, KeyMaterialError, UdpV2PacketError,
                               AssociationError, PathControlError, PathChallengeError, TwxpError> {
 public:
  static NativeUdpError material(KeyMaterialError e) { return {Kind::Material, e}; }
  static NativeUdpError packet(UdpV2PacketError e) { return {Kind::Packet, e}; }
  // Takes any AssociationError, so a full association table is also reported under Replay, not
  // just a repeated packet.
  static NativeUdpError replay(AssociationError e) { return {Kind::Replay, e}; }
  static NativeUdpError path_control(PathControlError e) { return {Kind::PathControl, e}; }
  static NativeUdpError path(PathChallengeError e) { return {Kind::Path, e}; }
  static NativeUdpError protocol(TwxpError e) { return {Kind::Protocol, e}; }
  static NativeUdpError association_mismatch(std::uint32_t outer, std::uint32_t inner) {
    return {Kind::AssociationMismatch, base::ErrorNumbers{outer, inner, 0}};
  }
  static NativeUdpError state_lock_poisoned() { return NativeUdpError(Kind::StateLockPoisoned); }
  static NativeUdpError missing_initial_application_packet() {
    return NativeUdpError(Kind::MissingInitialApplicationPacket);
  }
  static NativeUdpError expired() { return NativeUdpError(Kind::Expired); }
  static NativeUdpError revoked() { return NativeUdpError(Kind::Revoked); }

  // The default is Expired, so a value that was never assigned reads exactly like a genuine
  // session expiry.
  NativeUdpError() : ErrorFamily(Kind::Expired) {}

  const KeyMaterialError* material_error() const { return payload<KeyMaterialError>(); }
  const UdpV2PacketError* packet_error() const { return payload<UdpV2PacketError>(); }
  // Returns the association-level error; call replay_error() again on that result to reach the
  // window's own ReplayError.
  const AssociationError* replay_error() const { return payload<AssociationError>(); }
  const PathControlError* path_control_error() const { return payload<PathControlError>(); }
  const PathChallengeError* path_error() const { return payload<PathChallengeError>(); }
  const TwxpError* twxp_error() const { return payload<TwxpError>(); }

  // "Native UDP v2 packet rejected: WireTooShort { actual: 50, minimum: 51 }", ...
  std::string display() const;
  // `Packet(WireTooShort { actual: 50, minimum: 51 })`, ...
  static std::span<const base::ErrorVariant> variants();

 private:
  using ErrorFamily::ErrorFamily;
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
  // The implicit conversions let code that yields any of the three errors pass it on unwrapped.
  // They cover one step only: a UdpV2PacketError must first go through NativeUdpError::packet.
  NativeUdpDatagramError(NativeUdpError e) : inner_(e) {}  // NOLINT: implicit on purpose
  NativeUdpDatagramError(TwxpError e) : inner_(e) {}       // NOLINT
  NativeUdpDatagramError(LegacyUdpError e) : inner_(e) {}  // NOLINT
  NativeUdpDatagramError() : inner_(NativeUdpError{}) {}

  const NativeUdpError* native() const { return std::get_if<NativeUdpError>(&inner_); }
  // Null for a TWXP error from the canonical path, because that one is wrapped as Protocol; reach
  // it with native()->twxp_error(). For the same reason the wrapped and the bare form of one TWXP
  // error compare unequal.
  const TwxpError* twxp() const { return std::get_if<TwxpError>(&inner_); }
  const LegacyUdpError* legacy() const { return std::get_if<LegacyUdpError>(&inner_); }

  std::string display() const;
  std::string debug() const;
  friend bool operator==(const NativeUdpDatagramError&, const NativeUdpDatagramError&) = default;

 private:
  std::variant<NativeUdpError, TwxpError, LegacyUdpError> inner_;
};

}  // namespace velt::veil
