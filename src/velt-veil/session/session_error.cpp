#include "velt/veil/session_error.hpp"

#include <fmt/format.h>

#include "velt/base/debug_form.hpp"

namespace velt::veil {

using base::debug_tuple;
using base::DebugRecord;

std::string_view debug_name(BindingError e) {
  switch (e) {
    case BindingError::ZeroSessionIdentifier: return "ZeroSessionIdentifier";
    case BindingError::ZeroProtocolVersion: return "ZeroProtocolVersion";
    case BindingError::NonIncreasingKeyEpoch: return "NonIncreasingKeyEpoch";
  }
  return "?";
}

std::string_view debug_name(CompatibilityError e) {
  switch (e) {
    case CompatibilityError::ZeroConfigGeneration: return "ZeroConfigGeneration";
    case CompatibilityError::ZeroPolicyGeneration: return "ZeroPolicyGeneration";
    case CompatibilityError::ZeroCapabilityDigest: return "ZeroCapabilityDigest";
  }
  return "?";
}

std::string_view debug_name(ReplayError e) {
  switch (e) {
    case ReplayError::ZeroSequenceNumber: return "ZeroSequenceNumber";
    case ReplayError::TooOld: return "TooOld";
    case ReplayError::Duplicate: return "Duplicate";
  }
  return "?";
}

std::string_view debug_name(AdapterError e) {
  switch (e) {
    case AdapterError::RouteOwnershipFailed: return "RouteOwnershipFailed";
    case AdapterError::DnsOwnershipFailed: return "DnsOwnershipFailed";
    case AdapterError::UnsupportedTrafficMode: return "UnsupportedTrafficMode";
    case AdapterError::BackendHandoffUnsupported: return "BackendHandoffUnsupported";
    case AdapterError::NotStarted: return "NotStarted";
    case AdapterError::AlreadyStarted: return "AlreadyStarted";
  }
  return "?";
}

std::string TransitionError::debug() const {
  return DebugRecord(kind_ == Kind::InvalidTransition ? "InvalidTransition" : "GuardRejected")
      .field("state", session_state_name(state_))
      .field("event", event_.debug())
      .finish();
}

std::string ProtocolError::debug() const {
  auto with_state = [this](std::string_view name) {
    return debug_tuple(name, session_state_name(std::get<SessionState>(inner_)));
  };
  switch (kind_) {
    case Kind::InvalidStateForSessionReady: return with_state("InvalidStateForSessionReady");
    case Kind::InvalidStateForResumeRequest: return with_state("InvalidStateForResumeRequest");
    case Kind::InvalidStateForResumeAccept: return with_state("InvalidStateForResumeAccept");
    case Kind::InvalidStateForRekeyRequest: return with_state("InvalidStateForRekeyRequest");
    case Kind::InvalidStateForRekeyAck: return with_state("InvalidStateForRekeyAck");
    case Kind::InvalidStateForRecoveryPlanning: return with_state("InvalidStateForRecoveryPlanning");
    case Kind::RecoveryPlanningTransition:
      return debug_tuple("RecoveryPlanningTransition", std::get<TransitionError>(inner_).debug());
    case Kind::InvalidFrameType: return debug_tuple("InvalidFrameType", frame_type_name(std::get<FrameType>(inner_)));
    case Kind::MissingSessionIdentity: return "MissingSessionIdentity";
    case Kind::MissingCompatibilityEnvelope: return "MissingCompatibilityEnvelope";
    case Kind::SessionIdentifierMismatch:
      return DebugRecord("SessionIdentifierMismatch").field_num("expected", first_).field_num("actual", second_).finish();
    case Kind::NonIncreasingKeyEpoch:
      return DebugRecord("NonIncreasingKeyEpoch").field_num("previous", first_).field_num("actual", second_).finish();
    case Kind::ZeroSessionIdentifier: return "ZeroSessionIdentifier";
    case Kind::SequenceNumberExhausted: return "SequenceNumberExhausted";
    case Kind::ResumeBinding: return debug_tuple("ResumeBinding", debug_name(std::get<BindingError>(inner_)));
    case Kind::InvalidCompatibilityEnvelope:
      return debug_tuple("InvalidCompatibilityEnvelope", debug_name(std::get<CompatibilityError>(inner_)));
  }
  return {};
}

std::string HandshakeError::display() const {
  switch (kind_) {
    case Kind::Session: return "session error: " + protocol()->debug();
    case Kind::Wire: return "wire error: " + wire()->display();
    case Kind::Payload: return "payload error: " + payload()->display();
    case Kind::StateTransition: return "state transition error: " + transition()->debug();
    case Kind::UnsupportedVersion:
      return fmt::format("server selected version {}; client range [{}, {}]", c_, a_, b_);
    case Kind::CapabilityDigestMismatch:
      return fmt::format("capability digest mismatch: offered 0x{:X}, server selected 0x{:X}", a_, b_);
    case Kind::ConfigGenerationMismatch:
      return fmt::format("config generation mismatch: sent {}, received {}", a_, b_);
    case Kind::Rejected:
      return fmt::format("peer rejected with wire error code 0x{:04X}", static_cast<std::uint16_t>(*code()));
    case Kind::SessionIdMismatch: return fmt::format("session id mismatch: expected 0x{:X}, got 0x{:X}", a_, b_);
    case Kind::UnexpectedMessageType: return fmt::format("unexpected message type: {}", frame_type_name(*frame_type()));
    case Kind::NonIncreasingKeyEpoch: return fmt::format("rekey-ack epoch {} not > current epoch {}", b_, a_);
  }
  return {};
}

std::string HandshakeError::debug() const {
  switch (kind_) {
    case Kind::Session: return debug_tuple("Session", protocol()->debug());
    case Kind::Wire: return debug_tuple("Wire", wire()->debug());
    case Kind::Payload: return debug_tuple("Payload", payload()->debug());
    case Kind::StateTransition: return debug_tuple("StateTransition", transition()->debug());
    case Kind::UnsupportedVersion:
      return DebugRecord("UnsupportedVersion").field_num("min", a_).field_num("max", b_).field_num("selected", c_).finish();
    case Kind::CapabilityDigestMismatch:
      return DebugRecord("CapabilityDigestMismatch").field_num("offered", a_).field_num("selected", b_).finish();
    case Kind::ConfigGenerationMismatch:
      return DebugRecord("ConfigGenerationMismatch").field_num("sent", a_).field_num("received", b_).finish();
    case Kind::Rejected: return debug_tuple("Rejected", wire_error_code_name(*code()));
    case Kind::SessionIdMismatch:
      return DebugRecord("SessionIdMismatch").field_num("expected", a_).field_num("actual", b_).finish();
    case Kind::UnexpectedMessageType: return debug_tuple("UnexpectedMessageType", frame_type_name(*frame_type()));
    case Kind::NonIncreasingKeyEpoch:
      return DebugRecord("NonIncreasingKeyEpoch").field_num("current", a_).field_num("acked", b_).finish();
  }
  return {};
}

std::string DataPlaneError::display() const {
  switch (kind_) {
    case Kind::Session: return "session error: " + protocol()->debug();
    case Kind::Wire: return "wire error: " + wire()->display();
    case Kind::Crypto: return "crypto error: " + crypto_error()->display();
    case Kind::Replay: return fmt::format("anti-replay error: {}", debug_name(*replay()));
    case Kind::InvalidState: return fmt::format("data plane unavailable in state {}", session_state_name(*state()));
    case Kind::UnexpectedMessageType:
      return fmt::format("unexpected message type for protected data: {}", frame_type_name(*frame_type()));
    case Kind::UnsupportedDataExtensions:
      return fmt::format("data frames do not allow extensions in v1 (got {})", a_);
    case Kind::SessionIdMismatch:
      return fmt::format("data frame session id mismatch: expected 0x{:X}, got 0x{:X}", a_, b_);
    case Kind::KeyEpochMismatch: return fmt::format("data frame key epoch mismatch: expected {}, got {}", a_, b_);
    case Kind::CiphertextLengthOverflow:
      return fmt::format("ciphertext length overflow for plaintext {} + overhead {}", a_, b_);
    case Kind::CiphertextLengthMismatch:
      return fmt::format("crypto provider produced ciphertext length {}, expected {}", b_, a_);
  }
  return {};
}

std::string DataPlaneError::debug() const {
  switch (kind_) {
    case Kind::Session: return debug_tuple("Session", protocol()->debug());
    case Kind::Wire: return debug_tuple("Wire", wire()->debug());
    case Kind::Crypto: return debug_tuple("Crypto", crypto_error()->debug());
    case Kind::Replay: return debug_tuple("Replay", debug_name(*replay()));
    case Kind::InvalidState: return debug_tuple("InvalidState", session_state_name(*state()));
    case Kind::UnexpectedMessageType: return debug_tuple("UnexpectedMessageType", frame_type_name(*frame_type()));
    case Kind::UnsupportedDataExtensions: return DebugRecord("UnsupportedDataExtensions").field_num("count", a_).finish();
    case Kind::SessionIdMismatch:
      return DebugRecord("SessionIdMismatch").field_num("expected", a_).field_num("actual", b_).finish();
    case Kind::KeyEpochMismatch:
      return DebugRecord("KeyEpochMismatch").field_num("expected", a_).field_num("actual", b_).finish();
    case Kind::CiphertextLengthOverflow:
      return DebugRecord("CiphertextLengthOverflow").field_num("plaintext_len", a_).field_num("overhead", b_).finish();
    case Kind::CiphertextLengthMismatch:
      return DebugRecord("CiphertextLengthMismatch").field_num("expected", a_).field_num("actual", b_).finish();
  }
  return {};
}

namespace {

std::string_view missing_variant_name(SessionRuntimeError::Kind kind) {
  using Kind = SessionRuntimeError::Kind;
  switch (kind) {
    case Kind::MissingPendingCryptoProvider: return "MissingPendingCryptoProvider";
    case Kind::MissingActiveDataPlane: return "MissingActiveDataPlane";
    case Kind::MissingPendingHandshakeKeypair: return "MissingPendingHandshakeKeypair";
    case Kind::MissingPendingServerHello: return "MissingPendingServerHello";
    case Kind::MissingResumptionState: return "MissingResumptionState";
    case Kind::MissingPendingResumeNonce: return "MissingPendingResumeNonce";
    case Kind::MissingPendingRekeyKeypair: return "MissingPendingRekeyKeypair";
    case Kind::MissingActiveProtocolVersion: return "MissingActiveProtocolVersion";
    default: return {};
  }
}

}  // namespace

std::string SessionRuntimeError::display() const {
  switch (kind_) {
    case Kind::Handshake: return "handshake/runtime error: " + handshake()->display();
    case Kind::DataPlane: return "data-plane/runtime error: " + data_plane()->display();
    case Kind::Crypto: return "crypto/runtime error: " + crypto_error()->display();
    case Kind::Binding: return fmt::format("binding/runtime error: {}", debug_name(*binding()));
    case Kind::Adapter: return fmt::format("adapter/runtime error: {}", debug_name(*adapter()));
    case Kind::AdapterFactTransition: return "adapter fact transition error: " + transition()->debug();
    case Kind::MissingPendingCryptoProvider:
      return "runtime has no pending crypto provider for initial data-plane activation";
    case Kind::MissingActiveDataPlane: return "runtime has no active protected data plane";
    case Kind::MissingPendingHandshakeKeypair: return "runtime has no pending handshake ephemeral keypair";
    case Kind::MissingPendingServerHello: return "runtime has no validated pending server hello context";
    case Kind::MissingResumptionState: return "runtime has no stored resumption state for resume derivation";
    case Kind::MissingPendingResumeNonce: return "runtime has no pending resume nonce";
    case Kind::MissingPendingRekeyKeypair: return "runtime has no pending rekey keypair";
    case Kind::MissingActiveProtocolVersion: return "runtime has no active negotiated protocol version";
    case Kind::KeyEpochMismatch:
      return fmt::format("session keys epoch mismatch: expected {}, got {}", expected_, actual_);
  }
  return {};
}

std::string SessionRuntimeError::debug() const {
  switch (kind_) {
    case Kind::Handshake: return debug_tuple("Handshake", handshake()->debug());
    case Kind::DataPlane: return debug_tuple("DataPlane", data_plane()->debug());
    case Kind::Crypto: return debug_tuple("Crypto", crypto_error()->debug());
    case Kind::Binding: return debug_tuple("Binding", debug_name(*binding()));
    case Kind::Adapter: return debug_tuple("Adapter", debug_name(*adapter()));
    case Kind::AdapterFactTransition: return debug_tuple("AdapterFactTransition", transition()->debug());
    case Kind::KeyEpochMismatch:
      return DebugRecord("KeyEpochMismatch").field_num("expected", expected_).field_num("actual", actual_).finish();
    default: return std::string(missing_variant_name(kind_));
  }
}

std::string TunnelError::display() const {
  if (kind_ == Kind::Transport) return "transport: " + transport_error()->display();
  return "session: " + session_error()->display();
}

std::string TunnelError::debug() const {
  if (kind_ == Kind::Transport) return debug_tuple("Transport", transport_error()->debug());
  return debug_tuple("Session", session_error()->debug());
}

}  // namespace velt::veil
