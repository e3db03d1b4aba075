/*
 * Gives each layer of a session one value type for its failures: a kind, together with a typed
 * payload, a few numbers, both or neither. Named static factories pair a kind with the data that
 * belongs to it, and typed accessors read the payload back. Higher families wrap lower ones, so a
 * TransitionError can sit in a ProtocolError, that in a HandshakeError or DataPlaneError, those in
 * a SessionRuntimeError and that in a TunnelError. The declarations follow the same order, because
 * a wrapped type must be complete before inline code takes it by value. No kind means success:
 * default construction gives a real error.
 */
#pragma once
// The error families of the session layer, from the transition error up to
// TunnelError, the top error of an upstream tunnel.
//
// Debug notation: a unit variant is its name, a variant with one value is
// `Name(value)`, a variant with named fields is `Name { a: 1, b: 2 }`.
// Families without a display table of their own (TransitionError,
// ProtocolError and the fieldless families) display as their debug form.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "velt/base/error_family.hpp"
#include "velt/crypto/error.hpp"
#include "velt/veil/session_frame.hpp"
#include "velt/veil/session_state.hpp"
#include "velt/veil/transport_frame.hpp"

namespace velt::veil {

// ---- fieldless families: their text is the variant name -------------------

enum class BindingError : std::uint8_t { ZeroSessionIdentifier, ZeroProtocolVersion, NonIncreasingKeyEpoch };
enum class CompatibilityError : std::uint8_t { ZeroConfigGeneration, ZeroPolicyGeneration, ZeroCapabilityDigest };
enum class ReplayError : std::uint8_t { ZeroSequenceNumber, TooOld, Duplicate };
// As in the three enums above, value 0 is a real failure: AdapterError{} reads as
// RouteOwnershipFailed and ReplayError{} as ZeroSequenceNumber. Code that may have no error to
// report needs something outside the enum, such as an optional, to say so.
enum class AdapterError : std::uint8_t {
  RouteOwnershipFailed,
  DnsOwnershipFailed,
  UnsupportedTrafficMode,
  BackendHandoffUnsupported,
  NotStarted,
  AlreadyStarted,
};

// One overload name across all the enums lets generic code ask for a value's text without knowing
// which enum it holds. An enum added as a payload should join this set.
std::string_view debug_name(BindingError e);
std::string_view debug_name(CompatibilityError e);
std::string_view debug_name(ReplayError e);
std::string_view debug_name(AdapterError e);
// The debug names of the session layer's plain values, as payloads show them.
inline std::string_view debug_name(SessionState s) { return session_state_name(s); }
// Forwards to the frame layer's own name table, so the spelling of a frame type is kept in one
// place and error text follows it.
inline std::string_view debug_name(FrameType t) { return frame_type_name(t); }
inline std::string_view debug_name(WireErrorCode c) { return wire_error_code_name(c); }

// ---- TransitionError -------------------------------------------------------

enum class TransitionErrorKind : std::uint8_t { InvalidTransition, GuardRejected };

// The one family here whose errors carry numbers and a payload together: the event is the typed
// payload, and the state travels as a number beside it. SessionState is therefore not in the
// payload list, and state() cannot go through payload() as the accessors of the other families do.
class TransitionError : public base::ErrorFamily<TransitionError, TransitionErrorKind, SessionEvent> {
 public:
  static TransitionError invalid_transition(SessionState state, SessionEvent event) {
    return {Kind::InvalidTransition, state_number(state), event};
  }
  static TransitionError guard_rejected(SessionState state, SessionEvent event) {
    return {Kind::GuardRejected, state_number(state), event};
  }

  // Supplies an event even for the default value, because event() relies on one being there. Kind
  // alone means TransitionErrorKind here, so the event's own kind has to be spelled
  // SessionEvent::Kind.
  TransitionError() : TransitionError(Kind::InvalidTransition, state_number(SessionState::Idle),
                                      SessionEvent(SessionEvent::Kind::ConfigAcquired)) {}

  SessionState state() const;
  // Dereferences without a check. That holds because both factories and the default constructor
  // store a SessionEvent; a new way of building this error must do the same.
  SessionEvent event() const { return *payload<SessionEvent>(); }

  // `GuardRejected { state: ConfigReady, event: ConnectRequested }`
  static std::span<const base::ErrorVariant> variants();
  // Gives text for a number field, which is how the stored state can print as `ConfigReady`
  // instead of its bare enum value.
  static std::string_view number_name(std::string_view field, std::uint64_t value);
  std::string display() const { return debug(); }

 private:
  using ErrorFamily::ErrorFamily;
  // Puts the state in the first number slot and zeroes the other two. The factories and the
  // default constructor all go through here, so the slot that state() depends on is chosen in one
  // place.
  static base::ErrorNumbers state_number(SessionState state) {
    return base::ErrorNumbers{static_cast<std::uint64_t>(state), 0, 0};
  }
};

// ---- ProtocolError ---------------------------------------------------------

enum class ProtocolErrorKind : std::uint8_t {
  // This kind and the next five all carry a SessionState, so the payload alone does not tell which
  // operation was refused; the kind does.
  InvalidStateForSessionReady,
  InvalidStateForResumeRequest,
  InvalidStateForResumeAccept,
  InvalidStateForRekeyRequest,
  InvalidStateForRekeyAck,
  InvalidStateForRecoveryPlanning,
  // Differs from InvalidStateForRecoveryPlanning in what it keeps: that one holds just a state,
  // this one a whole TransitionError with both state and event.
  RecoveryPlanningTransition,
  InvalidFrameType,
  MissingSessionIdentity,
  MissingCompatibilityEnvelope,
  SessionIdentifierMismatch,
  NonIncreasingKeyEpoch,
  ZeroSessionIdentifier,
  SequenceNumberExhausted,
  // Wraps a BindingError, some of whose names also exist as kinds here. In debug form
  // `ZeroSessionIdentifier` is this family's own kind, while
  // `ResumeBinding(ZeroSessionIdentifier)` is the wrapped one.
  ResumeBinding,
  InvalidCompatibilityEnvelope,
};

class ProtocolError : public base::ErrorFamily<ProtocolError, ProtocolErrorKind, SessionState, TransitionError,
                                               FrameType, BindingError, CompatibilityError> {
 public:
  static ProtocolError invalid_state_for_session_ready(SessionState s) { return {Kind::InvalidStateForSessionReady, s}; }
  static ProtocolError invalid_state_for_resume_request(SessionState s) { return {Kind::InvalidStateForResumeRequest, s}; }
  static ProtocolError invalid_state_for_resume_accept(SessionState s) { return {Kind::InvalidStateForResumeAccept, s}; }
  static ProtocolError invalid_state_for_rekey_request(SessionState s) { return {Kind::InvalidStateForRekeyRequest, s}; }
  static ProtocolError invalid_state_for_rekey_ack(SessionState s) { return {Kind::InvalidStateForRekeyAck, s}; }
  static ProtocolError invalid_state_for_recovery_planning(SessionState s) {
    return {Kind::InvalidStateForRecoveryPlanning, s};
  }
  static ProtocolError recovery_planning_transition(TransitionError t) { return {Kind::RecoveryPlanningTransition, t}; }
  static ProtocolError invalid_frame_type(FrameType type) { return {Kind::InvalidFrameType, type}; }
  static ProtocolError missing_session_identity() { return ProtocolError(Kind::MissingSessionIdentity); }
  static ProtocolError missing_compatibility_envelope() { return ProtocolError(Kind::MissingCompatibilityEnvelope); }
  // Expected comes first, then actual. Both are plain 64-bit integers, so swapped arguments would
  // compile and merely print under the wrong field names.
  static ProtocolError session_identifier_mismatch(std::uint64_t expected, std::uint64_t actual) {
    return {Kind::SessionIdentifierMismatch, base::ErrorNumbers{expected, actual, 0}};
  }
  // The 32-bit epochs widen to the 64-bit number slots without loss, so the braces accept them
  // without a cast.
  static ProtocolError non_increasing_key_epoch(std::uint32_t previous, std::uint32_t actual) {
    return {Kind::NonIncreasingKeyEpoch, base::ErrorNumbers{previous, actual, 0}};
  }
  static ProtocolError zero_session_identifier() { return ProtocolError(Kind::ZeroSessionIdentifier); }
  static ProtocolError sequence_number_exhausted() { return ProtocolError(Kind::SequenceNumberExhausted); }
  static ProtocolError resume_binding(BindingError b) { return {Kind::ResumeBinding, b}; }
  static ProtocolError invalid_compatibility_envelope(CompatibilityError c) {
    return {Kind::InvalidCompatibilityEnvelope, c};
  }

  ProtocolError() : ErrorFamily(Kind::MissingSessionIdentity) {}

  // Looks at this error's own payload only. For RecoveryPlanningTransition the state lies one
  // level down, at transition()->state().
  const SessionState* state() const { return payload<SessionState>(); }
  const TransitionError* transition() const { return payload<TransitionError>(); }
  const FrameType* frame_type() const { return payload<FrameType>(); }
  const BindingError* binding() const { return payload<BindingError>(); }
  const CompatibilityError* compatibility() const { return payload<CompatibilityError>(); }

  // `InvalidStateForSessionReady(Idle)`, `SessionIdentifierMismatch { expected: 1, actual: 2 }`
  static std::span<const base::ErrorVariant> variants();
  std::string display() const { return debug(); }

 private:
  using ErrorFamily::ErrorFamily;
};

// ---- HandshakeError --------------------------------------------------------

enum class HandshakeErrorKind : std::uint8_t {
  Session,
  Wire,
  Payload,
  StateTransition,
  UnsupportedVersion,
  CapabilityDigestMismatch,
  ConfigGenerationMismatch,
  Rejected,
  SessionIdMismatch,
  UnexpectedMessageType,
  // Separate from the ProtocolError kind of the same name: that one arrives here wrapped as
  // Session and records previous and actual, this one records current and acked.
  NonIncreasingKeyEpoch,
};

class HandshakeError : public base::ErrorFamily<HandshakeError, HandshakeErrorKind, ProtocolError, WireError,
                                                PayloadError, TransitionError, WireErrorCode, FrameType> {
 public:
  static HandshakeError session(ProtocolError e) { return {Kind::Session, std::move(e)}; }
  static HandshakeError wire(WireError e) { return {Kind::Wire, std::move(e)}; }
  static HandshakeError payload(PayloadError e) { return {Kind::Payload, std::move(e)}; }
  static HandshakeError state_transition(TransitionError e) { return {Kind::StateTransition, e}; }
  // Fills all three number slots: a range of 1 to 2 with 3 selected is stored as {1, 2, 3}. The
  // other number-carrying factories leave at least one slot at zero.
  static HandshakeError unsupported_version(std::uint16_t min, std::uint16_t max, std::uint16_t selected) {
    return {Kind::UnsupportedVersion, base::ErrorNumbers{min, max, selected}};
  }
  static HandshakeError capability_digest_mismatch(std::uint64_t offered, std::uint64_t selected) {
    return {Kind::CapabilityDigestMismatch, base::ErrorNumbers{offered, selected, 0}};
  }
  static HandshakeError config_generation_mismatch(std::uint64_t sent, std::uint64_t received) {
    return {Kind::ConfigGenerationMismatch, base::ErrorNumbers{sent, received, 0}};
  }
  static HandshakeError rejected(WireErrorCode code) { return {Kind::Rejected, code}; }
  static HandshakeError session_id_mismatch(std::uint64_t expected, std::uint64_t actual) {
    return {Kind::SessionIdMismatch, base::ErrorNumbers{expected, actual, 0}};
  }
  static HandshakeError unexpected_message_type(FrameType type) { return {Kind::UnexpectedMessageType, type}; }
  static HandshakeError non_increasing_key_epoch(std::uint32_t current, std::uint32_t acked) {
    return {Kind::NonIncreasingKeyEpoch, base::ErrorNumbers{current, acked, 0}};
  }

  // (Made in place: g++ 12 misreads a moved default ProtocolError as read uninitialised.)
  HandshakeError() : ErrorFamily(Kind::Session, std::in_place_type<ProtocolError>) {}

  // The ErrorFamily:: prefix is needed in these accessors. This class declares its own payload()
  // functions, which hide the base template of that name, so an unqualified
  // payload<ProtocolError>() would not find it.
  const ProtocolError* protocol() const { return ErrorFamily::payload<ProtocolError>(); }
  const WireError* wire() const { return ErrorFamily::payload<WireError>(); }
  const PayloadError* payload() const { return ErrorFamily::payload<PayloadError>(); }
  const TransitionError* transition() const { return ErrorFamily::payload<TransitionError>(); }
  const WireErrorCode* code() const { return ErrorFamily::payload<WireErrorCode>(); }
  const FrameType* frame_type() const { return ErrorFamily::payload<FrameType>(); }

  static std::span<const base::ErrorVariant> variants();
  // Defined apart from debug(), unlike in TransitionError and ProtocolError, since this family has
  // display text of its own.
  std::string display() const;

 private:
  using ErrorFamily::ErrorFamily;
};

// ---- DataPlaneError --------------------------------------------------------

enum class DataPlaneErrorKind : std::uint8_t {
  Session,
  Wire,
  Crypto,
  Replay,
  InvalidState,
  UnexpectedMessageType,
  UnsupportedDataExtensions,
  SessionIdMismatch,
  KeyEpochMismatch,
  CiphertextLengthOverflow,
  CiphertextLengthMismatch,
};

class DataPlaneError : public base::ErrorFamily<DataPlaneError, DataPlaneErrorKind, ProtocolError, WireError,
                                                crypto::CryptoError, ReplayError, SessionState, FrameType> {
 public:
  static DataPlaneError session(ProtocolError e) { return {Kind::Session, std::move(e)}; }
  static DataPlaneError wire(WireError e) { return {Kind::Wire, std::move(e)}; }
  static DataPlaneError crypto(crypto::CryptoError e) { return {Kind::Crypto, e}; }
  static DataPlaneError replay(ReplayError e) { return {Kind::Replay, e}; }
  static DataPlaneError invalid_state(SessionState s) { return {Kind::InvalidState, s}; }
  static DataPlaneError unexpected_message_type(FrameType t) { return {Kind::UnexpectedMessageType, t}; }
  // A single number: the count goes in the first slot and the other two stay zero.
  static DataPlaneError unsupported_data_extensions(std::uint64_t count) {
    return {Kind::UnsupportedDataExtensions, base::ErrorNumbers{count, 0, 0}};
  }
  static DataPlaneError session_id_mismatch(std::uint64_t expected, std::uint64_t actual) {
    return {Kind::SessionIdMismatch, base::ErrorNumbers{expected, actual, 0}};
  }
  static DataPlaneError key_epoch_mismatch(std::uint32_t expected, std::uint32_t actual) {
    return {Kind::KeyEpochMismatch, base::ErrorNumbers{expected, actual, 0}};
  }
  // Keeps the two operands and not their total, since a sum that overflowed could not be reported
  // as a number.
  static DataPlaneError ciphertext_length_overflow(std::uint64_t plaintext_len, std::uint64_t overhead) {
    return {Kind::CiphertextLengthOverflow, base::ErrorNumbers{plaintext_len, overhead, 0}};
  }
  static DataPlaneError ciphertext_length_mismatch(std::uint64_t expected, std::uint64_t actual) {
    return {Kind::CiphertextLengthMismatch, base::ErrorNumbers{expected, actual, 0}};
  }

  // Yields Session around a default ProtocolError, so its debug form is
  // `Session(MissingSessionIdentity)`.
  DataPlaneError() : ErrorFamily(Kind::Session, ProtocolError{}) {}

  const ProtocolError* protocol() const { return payload<ProtocolError>(); }
  const WireError* wire() const { return payload<WireError>(); }
  const crypto::CryptoError* crypto_error() const { return payload<crypto::CryptoError>(); }
  const ReplayError* replay() const { return payload<ReplayError>(); }
  // Belongs to InvalidState. A state inside a wrapped ProtocolError is reached through
  // protocol()->state().
  const SessionState* state() const { return payload<SessionState>(); }
  const FrameType* frame_type() const { return payload<FrameType>(); }

  static std::span<const base::ErrorVariant> variants();
  std::string display() const;

 private:
  using ErrorFamily::ErrorFamily;
};

// ---- SessionRuntimeError ---------------------------------------------------

enum class SessionRuntimeErrorKind : std::uint8_t {
  Handshake,
  DataPlane,
  Crypto,
  Binding,
  Adapter,
  // One of several routes for a TransitionError: it can also arrive inside Handshake as
  // StateTransition, or deeper still within a ProtocolError. transition() on this family covers
  // just the direct one.
  AdapterFactTransition,
  MissingPendingCryptoProvider,
  MissingActiveDataPlane,
  MissingPendingHandshakeKeypair,
  MissingPendingServerHello,
  MissingResumptionState,
  MissingPendingResumeNonce,
  MissingPendingRekeyKeypair,
  MissingActiveProtocolVersion,
  // Also a DataPlaneError kind. A mismatch wrapped from there has kind DataPlane at this level, so
  // code that handles epoch mismatches has to look in both places.
  KeyEpochMismatch,
};

class SessionRuntimeError
    : public base::ErrorFamily<SessionRuntimeError, SessionRuntimeErrorKind, HandshakeError, DataPlaneError,
                               crypto::CryptoError, BindingError, AdapterError, TransitionError> {
 public:
  static SessionRuntimeError handshake(HandshakeError e) { return {Kind::Handshake, std::move(e)}; }
  static SessionRuntimeError data_plane(DataPlaneError e) { return {Kind::DataPlane, std::move(e)}; }
  static SessionRuntimeError crypto(crypto::CryptoError e) { return {Kind::Crypto, e}; }
  static SessionRuntimeError binding(BindingError e) { return {Kind::Binding, e}; }
  static SessionRuntimeError adapter(AdapterError e) { return {Kind::Adapter, e}; }
  static SessionRuntimeError adapter_fact_transition(TransitionError e) { return {Kind::AdapterFactTransition, e}; }
  // This and the other missing_ factories carry no payload or numbers; the kind by itself names
  // the absent item.
  static SessionRuntimeError missing_pending_crypto_provider() { return SessionRuntimeError(Kind::MissingPendingCryptoProvider); }
  static SessionRuntimeError missing_active_data_plane() { return SessionRuntimeError(Kind::MissingActiveDataPlane); }
  static SessionRuntimeError missing_pending_handshake_keypair() { return SessionRuntimeError(Kind::MissingPendingHandshakeKeypair); }
  static SessionRuntimeError missing_pending_server_hello() { return SessionRuntimeError(Kind::MissingPendingServerHello); }
  static SessionRuntimeError missing_resumption_state() { return SessionRuntimeError(Kind::MissingResumptionState); }
  static SessionRuntimeError missing_pending_resume_nonce() { return SessionRuntimeError(Kind::MissingPendingResumeNonce); }
  static SessionRuntimeError missing_pending_rekey_keypair() { return SessionRuntimeError(Kind::MissingPendingRekeyKeypair); }
  static SessionRuntimeError missing_active_protocol_version() { return SessionRuntimeError(Kind::MissingActiveProtocolVersion); }
  static SessionRuntimeError key_epoch_mismatch(std::uint32_t expected, std::uint32_t actual) {
    return {Kind::KeyEpochMismatch, base::ErrorNumbers{expected, actual, 0}};
  }

  SessionRuntimeError() : ErrorFamily(Kind::MissingActiveDataPlane) {}

  const HandshakeError* handshake() const { return payload<HandshakeError>(); }
  const DataPlaneError* data_plane() const { return payload<DataPlaneError>(); }
  // Covers a CryptoError stored directly under Crypto. One that came through the data plane is at
  // data_plane()->crypto_error().
  const crypto::CryptoError* crypto_error() const { return payload<crypto::CryptoError>(); }
  const BindingError* binding() const { return payload<BindingError>(); }
  const AdapterError* adapter() const { return payload<AdapterError>(); }
  const TransitionError* transition() const { return payload<TransitionError>(); }

  static std::span<const base::ErrorVariant> variants();
  std::string display() const;

 private:
  using ErrorFamily::ErrorFamily;
};

// ---- TunnelError -----------------------------------------------------------

enum class TunnelErrorKind : std::uint8_t { Transport, Session };

// Splits failures into two branches, the transport's VeilError and everything from the session
// runtime, so a caller can tell them apart by kind before looking deeper.
class TunnelError : public base::ErrorFamily<TunnelError, TunnelErrorKind, VeilError, SessionRuntimeError> {
 public:
  static TunnelError transport(VeilError e) { return {Kind::Transport, std::move(e)}; }
  static TunnelError session(SessionRuntimeError e) { return {Kind::Session, std::move(e)}; }

  // Wraps the default SessionRuntimeError, giving `Session(MissingActiveDataPlane)` in debug form.
  // A default TunnelError therefore looks like a genuine session failure and must not be used to
  // mean "no error".
  TunnelError() : ErrorFamily(Kind::Session, SessionRuntimeError{}) {}

  const VeilError* transport_error() const { return payload<VeilError>(); }
  // Start of the walk down to a cause. For a handshake refused over its state, the path is
  // session_error()->handshake()->protocol()->state(), with the kind checked at each level before
  // following the pointer.
  const SessionRuntimeError* session_error() const { return payload<SessionRuntimeError>(); }

  // `Transport(...)`, `Session(...)`
  static std::span<const base::ErrorVariant> variants();
  // "transport: {}", "session: {}"
  std::string display() const;

 private:
  using ErrorFamily::ErrorFamily;
};

}  // namespace velt::veil
