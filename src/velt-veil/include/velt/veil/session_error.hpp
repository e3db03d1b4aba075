#pragma once
// The error families of the session layer, from the transition error up to
// TunnelError, the top error of an upstream tunnel.
//
// Debug notation: a unit variant is its name, a variant with one value is
// `Name(value)`, a variant with named fields is `Name { a: 1, b: 2 }`.
// Families without a display table of their own (TransitionError,
// ProtocolError and the fieldless families) display as their debug form.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "velt/crypto/error.hpp"
#include "velt/veil/session_frame.hpp"
#include "velt/veil/session_state.hpp"
#include "velt/veil/transport_frame.hpp"

namespace velt::veil {

// ---- fieldless families: their text is the variant name -------------------

enum class BindingError : std::uint8_t { ZeroSessionIdentifier, ZeroProtocolVersion, NonIncreasingKeyEpoch };
enum class CompatibilityError : std::uint8_t { ZeroConfigGeneration, ZeroPolicyGeneration, ZeroCapabilityDigest };
enum class ReplayError : std::uint8_t { ZeroSequenceNumber, TooOld, Duplicate };
enum class AdapterError : std::uint8_t {
  RouteOwnershipFailed,
  DnsOwnershipFailed,
  UnsupportedTrafficMode,
  BackendHandoffUnsupported,
  NotStarted,
  AlreadyStarted,
};

std::string_view debug_name(BindingError e);
std::string_view debug_name(CompatibilityError e);
std::string_view debug_name(ReplayError e);
std::string_view debug_name(AdapterError e);

// ---- TransitionError -------------------------------------------------------

class TransitionError {
 public:
  enum class Kind : std::uint8_t { InvalidTransition, GuardRejected };

  static TransitionError invalid_transition(SessionState state, SessionEvent event) {
    return {Kind::InvalidTransition, state, event};
  }
  static TransitionError guard_rejected(SessionState state, SessionEvent event) {
    return {Kind::GuardRejected, state, event};
  }

  TransitionError() : TransitionError(Kind::InvalidTransition, SessionState::Idle, SessionEvent::Kind::ConfigAcquired) {}

  Kind kind() const { return kind_; }
  SessionState state() const { return state_; }
  SessionEvent event() const { return event_; }

  // `GuardRejected { state: ConfigReady, event: ConnectRequested }`
  std::string debug() const;
  std::string display() const { return debug(); }

  friend bool operator==(const TransitionError&, const TransitionError&) = default;

 private:
  TransitionError(Kind kind, SessionState state, SessionEvent event) : kind_(kind), state_(state), event_(event) {}

  Kind kind_;
  SessionState state_;
  SessionEvent event_;
};

// ---- ProtocolError ---------------------------------------------------------

class ProtocolError {
 public:
  enum class Kind : std::uint8_t {
    InvalidStateForSessionReady,
    InvalidStateForResumeRequest,
    InvalidStateForResumeAccept,
    InvalidStateForRekeyRequest,
    InvalidStateForRekeyAck,
    InvalidStateForRecoveryPlanning,
    RecoveryPlanningTransition,
    InvalidFrameType,
    MissingSessionIdentity,
    MissingCompatibilityEnvelope,
    SessionIdentifierMismatch,
    NonIncreasingKeyEpoch,
    ZeroSessionIdentifier,
    SequenceNumberExhausted,
    ResumeBinding,
    InvalidCompatibilityEnvelope,
  };

  static ProtocolError invalid_state_for_session_ready(SessionState s) { return with_state(Kind::InvalidStateForSessionReady, s); }
  static ProtocolError invalid_state_for_resume_request(SessionState s) { return with_state(Kind::InvalidStateForResumeRequest, s); }
  static ProtocolError invalid_state_for_resume_accept(SessionState s) { return with_state(Kind::InvalidStateForResumeAccept, s); }
  static ProtocolError invalid_state_for_rekey_request(SessionState s) { return with_state(Kind::InvalidStateForRekeyRequest, s); }
  static ProtocolError invalid_state_for_rekey_ack(SessionState s) { return with_state(Kind::InvalidStateForRekeyAck, s); }
  static ProtocolError invalid_state_for_recovery_planning(SessionState s) { return with_state(Kind::InvalidStateForRecoveryPlanning, s); }
  static ProtocolError recovery_planning_transition(TransitionError t) {
    ProtocolError e(Kind::RecoveryPlanningTransition);
    e.inner_ = t;
    return e;
  }
  static ProtocolError invalid_frame_type(FrameType type) {
    ProtocolError e(Kind::InvalidFrameType);
    e.inner_ = type;
    return e;
  }
  static ProtocolError missing_session_identity() { return ProtocolError(Kind::MissingSessionIdentity); }
  static ProtocolError missing_compatibility_envelope() { return ProtocolError(Kind::MissingCompatibilityEnvelope); }
  static ProtocolError session_identifier_mismatch(std::uint64_t expected, std::uint64_t actual) {
    ProtocolError e(Kind::SessionIdentifierMismatch);
    e.first_ = expected;
    e.second_ = actual;
    return e;
  }
  static ProtocolError non_increasing_key_epoch(std::uint32_t previous, std::uint32_t actual) {
    ProtocolError e(Kind::NonIncreasingKeyEpoch);
    e.first_ = previous;
    e.second_ = actual;
    return e;
  }
  static ProtocolError zero_session_identifier() { return ProtocolError(Kind::ZeroSessionIdentifier); }
  static ProtocolError sequence_number_exhausted() { return ProtocolError(Kind::SequenceNumberExhausted); }
  static ProtocolError resume_binding(BindingError b) {
    ProtocolError e(Kind::ResumeBinding);
    e.inner_ = b;
    return e;
  }
  static ProtocolError invalid_compatibility_envelope(CompatibilityError c) {
    ProtocolError e(Kind::InvalidCompatibilityEnvelope);
    e.inner_ = c;
    return e;
  }

  ProtocolError() : ProtocolError(Kind::MissingSessionIdentity) {}

  Kind kind() const { return kind_; }
  const SessionState* state() const { return std::get_if<SessionState>(&inner_); }
  const TransitionError* transition() const { return std::get_if<TransitionError>(&inner_); }
  const FrameType* frame_type() const { return std::get_if<FrameType>(&inner_); }
  const BindingError* binding() const { return std::get_if<BindingError>(&inner_); }
  const CompatibilityError* compatibility() const { return std::get_if<CompatibilityError>(&inner_); }
  // expected/actual of SessionIdentifierMismatch, previous/actual of NonIncreasingKeyEpoch.
  std::uint64_t first() const { return first_; }
  std::uint64_t second() const { return second_; }

  // `InvalidStateForSessionReady(Idle)`, `SessionIdentifierMismatch { expected: 1, actual: 2 }`
  std::string debug() const;
  std::string display() const { return debug(); }

  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;

 private:
  explicit ProtocolError(Kind kind) : kind_(kind) {}
  static ProtocolError with_state(Kind kind, SessionState state) {
    ProtocolError e(kind);
    e.inner_ = state;
    return e;
  }

  Kind kind_;
  std::variant<std::monostate, SessionState, TransitionError, FrameType, BindingError, CompatibilityError> inner_;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
};

// ---- HandshakeError --------------------------------------------------------

class HandshakeError {
 public:
  enum class Kind : std::uint8_t {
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
    NonIncreasingKeyEpoch,
  };

  static HandshakeError session(ProtocolError e) { return HandshakeError(Kind::Session, std::move(e)); }
  static HandshakeError wire(WireError e) { return HandshakeError(Kind::Wire, std::move(e)); }
  static HandshakeError payload(PayloadError e) { return HandshakeError(Kind::Payload, std::move(e)); }
  static HandshakeError state_transition(TransitionError e) { return HandshakeError(Kind::StateTransition, e); }
  static HandshakeError unsupported_version(std::uint16_t min, std::uint16_t max, std::uint16_t selected) {
    HandshakeError e(Kind::UnsupportedVersion, std::monostate{});
    e.a_ = min;
    e.b_ = max;
    e.c_ = selected;
    return e;
  }
  static HandshakeError capability_digest_mismatch(std::uint64_t offered, std::uint64_t selected) {
    return numbers(Kind::CapabilityDigestMismatch, offered, selected);
  }
  static HandshakeError config_generation_mismatch(std::uint64_t sent, std::uint64_t received) {
    return numbers(Kind::ConfigGenerationMismatch, sent, received);
  }
  static HandshakeError rejected(WireErrorCode code) { return HandshakeError(Kind::Rejected, code); }
  static HandshakeError session_id_mismatch(std::uint64_t expected, std::uint64_t actual) {
    return numbers(Kind::SessionIdMismatch, expected, actual);
  }
  static HandshakeError unexpected_message_type(FrameType type) {
    return HandshakeError(Kind::UnexpectedMessageType, type);
  }
  static HandshakeError non_increasing_key_epoch(std::uint32_t current, std::uint32_t acked) {
    return numbers(Kind::NonIncreasingKeyEpoch, current, acked);
  }

  HandshakeError() : HandshakeError(Kind::Session, ProtocolError{}) {}

  Kind kind() const { return kind_; }
  const ProtocolError* protocol() const { return std::get_if<ProtocolError>(&inner_); }
  const WireError* wire() const { return std::get_if<WireError>(&inner_); }
  const PayloadError* payload() const { return std::get_if<PayloadError>(&inner_); }
  const TransitionError* transition() const { return std::get_if<TransitionError>(&inner_); }
  const WireErrorCode* code() const { return std::get_if<WireErrorCode>(&inner_); }
  const FrameType* frame_type() const { return std::get_if<FrameType>(&inner_); }
  // The numbers in declaration order of the variant's fields:
  // UnsupportedVersion min/max/selected; the pairs offered/selected,
  // sent/received, expected/actual, current/acked.
  std::uint64_t a() const { return a_; }
  std::uint64_t b() const { return b_; }
  std::uint64_t c() const { return c_; }

  std::string display() const;
  std::string debug() const;

  friend bool operator==(const HandshakeError&, const HandshakeError&) = default;

 private:
  using Inner =
      std::variant<std::monostate, ProtocolError, WireError, PayloadError, TransitionError, WireErrorCode, FrameType>;
  HandshakeError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}
  static HandshakeError numbers(Kind kind, std::uint64_t a, std::uint64_t b) {
    HandshakeError e(kind, std::monostate{});
    e.a_ = a;
    e.b_ = b;
    return e;
  }

  Kind kind_;
  Inner inner_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  std::uint64_t c_ = 0;
};

// ---- DataPlaneError --------------------------------------------------------

class DataPlaneError {
 public:
  enum class Kind : std::uint8_t {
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

  static DataPlaneError session(ProtocolError e) { return DataPlaneError(Kind::Session, std::move(e)); }
  static DataPlaneError wire(WireError e) { return DataPlaneError(Kind::Wire, std::move(e)); }
  static DataPlaneError crypto(crypto::CryptoError e) { return DataPlaneError(Kind::Crypto, e); }
  static DataPlaneError replay(ReplayError e) { return DataPlaneError(Kind::Replay, e); }
  static DataPlaneError invalid_state(SessionState s) { return DataPlaneError(Kind::InvalidState, s); }
  static DataPlaneError unexpected_message_type(FrameType t) {
    return DataPlaneError(Kind::UnexpectedMessageType, t);
  }
  static DataPlaneError unsupported_data_extensions(std::uint64_t count) {
    return numbers(Kind::UnsupportedDataExtensions, count, 0);
  }
  static DataPlaneError session_id_mismatch(std::uint64_t expected, std::uint64_t actual) {
    return numbers(Kind::SessionIdMismatch, expected, actual);
  }
  static DataPlaneError key_epoch_mismatch(std::uint32_t expected, std::uint32_t actual) {
    return numbers(Kind::KeyEpochMismatch, expected, actual);
  }
  static DataPlaneError ciphertext_length_overflow(std::uint64_t plaintext_len, std::uint64_t overhead) {
    return numbers(Kind::CiphertextLengthOverflow, plaintext_len, overhead);
  }
  static DataPlaneError ciphertext_length_mismatch(std::uint64_t expected, std::uint64_t actual) {
    return numbers(Kind::CiphertextLengthMismatch, expected, actual);
  }

  DataPlaneError() : DataPlaneError(Kind::Session, ProtocolError{}) {}

  Kind kind() const { return kind_; }
  const ProtocolError* protocol() const { return std::get_if<ProtocolError>(&inner_); }
  const WireError* wire() const { return std::get_if<WireError>(&inner_); }
  const crypto::CryptoError* crypto_error() const { return std::get_if<crypto::CryptoError>(&inner_); }
  const ReplayError* replay() const { return std::get_if<ReplayError>(&inner_); }
  const SessionState* state() const { return std::get_if<SessionState>(&inner_); }
  const FrameType* frame_type() const { return std::get_if<FrameType>(&inner_); }
  // The numbers in declaration order of the variant's fields.
  std::uint64_t a() const { return a_; }
  std::uint64_t b() const { return b_; }

  std::string display() const;
  std::string debug() const;

  friend bool operator==(const DataPlaneError&, const DataPlaneError&) = default;

 private:
  using Inner =
      std::variant<std::monostate, ProtocolError, WireError, crypto::CryptoError, ReplayError, SessionState, FrameType>;
  DataPlaneError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}
  static DataPlaneError numbers(Kind kind, std::uint64_t a, std::uint64_t b) {
    DataPlaneError e(kind, std::monostate{});
    e.a_ = a;
    e.b_ = b;
    return e;
  }

  Kind kind_;
  Inner inner_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
};

// ---- SessionRuntimeError ---------------------------------------------------

class SessionRuntimeError {
 public:
  enum class Kind : std::uint8_t {
    Handshake,
    DataPlane,
    Crypto,
    Binding,
    Adapter,
    AdapterFactTransition,
    MissingPendingCryptoProvider,
    MissingActiveDataPlane,
    MissingPendingHandshakeKeypair,
    MissingPendingServerHello,
    MissingResumptionState,
    MissingPendingResumeNonce,
    MissingPendingRekeyKeypair,
    MissingActiveProtocolVersion,
    KeyEpochMismatch,
  };

  static SessionRuntimeError handshake(HandshakeError e) { return SessionRuntimeError(Kind::Handshake, std::move(e)); }
  static SessionRuntimeError data_plane(DataPlaneError e) { return SessionRuntimeError(Kind::DataPlane, std::move(e)); }
  static SessionRuntimeError crypto(crypto::CryptoError e) { return SessionRuntimeError(Kind::Crypto, e); }
  static SessionRuntimeError binding(BindingError e) { return SessionRuntimeError(Kind::Binding, e); }
  static SessionRuntimeError adapter(AdapterError e) { return SessionRuntimeError(Kind::Adapter, e); }
  static SessionRuntimeError adapter_fact_transition(TransitionError e) {
    return SessionRuntimeError(Kind::AdapterFactTransition, e);
  }
  static SessionRuntimeError missing_pending_crypto_provider() { return SessionRuntimeError(Kind::MissingPendingCryptoProvider, std::monostate{}); }
  static SessionRuntimeError missing_active_data_plane() { return SessionRuntimeError(Kind::MissingActiveDataPlane, std::monostate{}); }
  static SessionRuntimeError missing_pending_handshake_keypair() { return SessionRuntimeError(Kind::MissingPendingHandshakeKeypair, std::monostate{}); }
  static SessionRuntimeError missing_pending_server_hello() { return SessionRuntimeError(Kind::MissingPendingServerHello, std::monostate{}); }
  static SessionRuntimeError missing_resumption_state() { return SessionRuntimeError(Kind::MissingResumptionState, std::monostate{}); }
  static SessionRuntimeError missing_pending_resume_nonce() { return SessionRuntimeError(Kind::MissingPendingResumeNonce, std::monostate{}); }
  static SessionRuntimeError missing_pending_rekey_keypair() { return SessionRuntimeError(Kind::MissingPendingRekeyKeypair, std::monostate{}); }
  static SessionRuntimeError missing_active_protocol_version() { return SessionRuntimeError(Kind::MissingActiveProtocolVersion, std::monostate{}); }
  static SessionRuntimeError key_epoch_mismatch(std::uint32_t expected, std::uint32_t actual) {
    SessionRuntimeError e(Kind::KeyEpochMismatch, std::monostate{});
    e.expected_ = expected;
    e.actual_ = actual;
    return e;
  }

  SessionRuntimeError() : SessionRuntimeError(Kind::MissingActiveDataPlane, std::monostate{}) {}

  Kind kind() const { return kind_; }
  const HandshakeError* handshake() const { return std::get_if<HandshakeError>(&inner_); }
  const DataPlaneError* data_plane() const { return std::get_if<DataPlaneError>(&inner_); }
  const crypto::CryptoError* crypto_error() const { return std::get_if<crypto::CryptoError>(&inner_); }
  const BindingError* binding() const { return std::get_if<BindingError>(&inner_); }
  const AdapterError* adapter() const { return std::get_if<AdapterError>(&inner_); }
  const TransitionError* transition() const { return std::get_if<TransitionError>(&inner_); }
  std::uint32_t expected() const { return expected_; }
  std::uint32_t actual() const { return actual_; }

  std::string display() const;
  std::string debug() const;

  friend bool operator==(const SessionRuntimeError&, const SessionRuntimeError&) = default;

 private:
  using Inner = std::variant<std::monostate, HandshakeError, DataPlaneError, crypto::CryptoError, BindingError,
                             AdapterError, TransitionError>;
  SessionRuntimeError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind_;
  Inner inner_;
  std::uint32_t expected_ = 0;
  std::uint32_t actual_ = 0;
};

// ---- TunnelError -----------------------------------------------------------

class TunnelError {
 public:
  enum class Kind : std::uint8_t { Transport, Session };

  static TunnelError transport(VeilError e) { return TunnelError(Kind::Transport, std::move(e)); }
  static TunnelError session(SessionRuntimeError e) { return TunnelError(Kind::Session, std::move(e)); }

  TunnelError() : TunnelError(Kind::Session, SessionRuntimeError{}) {}

  Kind kind() const { return kind_; }
  const VeilError* transport_error() const { return std::get_if<VeilError>(&inner_); }
  const SessionRuntimeError* session_error() const { return std::get_if<SessionRuntimeError>(&inner_); }

  // "transport: {}", "session: {}"
  std::string display() const;
  // `Transport(...)`, `Session(...)`
  std::string debug() const;

 private:
  TunnelError(Kind kind, std::variant<VeilError, SessionRuntimeError> inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind_;
  std::variant<VeilError, SessionRuntimeError> inner_;
};

}  // namespace velt::veil
