#include "velt/veil/session_error.hpp"

#include <fmt/format.h>

#include "velt/base/debug_form.hpp"
#include "velt/base/error_fields.hpp"

namespace velt::veil {

using base::DebugRecord;

namespace {

constexpr base::ErrorVariant kTransitionErrorVariants[] = {
    {"InvalidTransition", {"state"}, {}, "event"},
    {"GuardRejected", {"state"}, {}, "event"},
};
constexpr base::FieldTable<TransitionError::Kind> kTransitionFields{kTransitionErrorVariants};

constexpr base::ErrorVariant kDataPlaneErrorVariants[] = {
    {"Session"},
    {"Wire"},
    {"Crypto"},
    {"Replay"},
    {"InvalidState"},
    {"UnexpectedMessageType"},
    {"UnsupportedDataExtensions", {"count"}},
    {"SessionIdMismatch", {"expected", "actual"}},
    {"KeyEpochMismatch", {"expected", "actual"}},
    {"CiphertextLengthOverflow", {"plaintext_len", "overhead"}},
    {"CiphertextLengthMismatch", {"expected", "actual"}},
};
constexpr base::FieldTable<DataPlaneError::Kind> kDataPlaneFields{kDataPlaneErrorVariants};

constexpr base::ErrorVariant kHandshakeErrorVariants[] = {
    {"Session"},
    {"Wire"},
    {"Payload"},
    {"StateTransition"},
    {"UnsupportedVersion", {"min", "max", "selected"}},
    {"CapabilityDigestMismatch", {"offered", "selected"}},
    {"ConfigGenerationMismatch", {"sent", "received"}},
    {"Rejected"},
    {"SessionIdMismatch", {"expected", "actual"}},
    {"UnexpectedMessageType"},
    {"NonIncreasingKeyEpoch", {"current", "acked"}},
};
constexpr base::FieldTable<HandshakeError::Kind> kHandshakeFields{kHandshakeErrorVariants};

constexpr base::ErrorVariant kSessionRuntimeErrorVariants[] = {
    {"Handshake"},
    {"DataPlane"},
    {"Crypto"},
    {"Binding"},
    {"Adapter"},
    {"AdapterFactTransition"},
    {"MissingPendingCryptoProvider"},
    {"MissingActiveDataPlane"},
    {"MissingPendingHandshakeKeypair"},
    {"MissingPendingServerHello"},
    {"MissingResumptionState"},
    {"MissingPendingResumeNonce"},
    {"MissingPendingRekeyKeypair"},
    {"MissingActiveProtocolVersion"},
    {"KeyEpochMismatch", {"expected", "actual"}},
};
constexpr base::FieldTable<SessionRuntimeError::Kind> kSessionRuntimeFields{kSessionRuntimeErrorVariants};

}  // namespace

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

std::span<const base::ErrorVariant> TransitionError::variants() { return kTransitionErrorVariants; }

SessionState TransitionError::state() const {
  return static_cast<SessionState>(
      number(kTransitionFields.number({Kind::InvalidTransition, Kind::GuardRejected}, "state")));
}

std::string_view TransitionError::number_name(std::string_view, std::uint64_t value) {
  return session_state_name(static_cast<SessionState>(value));
}

std::span<const base::ErrorVariant> ProtocolError::variants() {
  static constexpr base::ErrorVariant kVariants[] = {
      {"InvalidStateForSessionReady"},
      {"InvalidStateForResumeRequest"},
      {"InvalidStateForResumeAccept"},
      {"InvalidStateForRekeyRequest"},
      {"InvalidStateForRekeyAck"},
      {"InvalidStateForRecoveryPlanning"},
      {"RecoveryPlanningTransition"},
      {"InvalidFrameType"},
      {"MissingSessionIdentity"},
      {"MissingCompatibilityEnvelope"},
      {"SessionIdentifierMismatch", {"expected", "actual"}},
      {"NonIncreasingKeyEpoch", {"previous", "actual"}},
      {"ZeroSessionIdentifier"},
      {"SequenceNumberExhausted"},
      {"ResumeBinding"},
      {"InvalidCompatibilityEnvelope"},
  };
  return kVariants;
}

std::string HandshakeError::display() const {
  switch (kind()) {
    case Kind::Session: return "session error: " + protocol()->debug();
    case Kind::Wire: return "wire error: " + wire()->display();
    case Kind::Payload: return "payload error: " + payload()->display();
    case Kind::StateTransition: return "state transition error: " + transition()->debug();
    case Kind::UnsupportedVersion:
      return fmt::format("server selected version {}; client range [{}, {}]",
                         number(kHandshakeFields.number(Kind::UnsupportedVersion, "selected")),
                         number(kHandshakeFields.number(Kind::UnsupportedVersion, "min")),
                         number(kHandshakeFields.number(Kind::UnsupportedVersion, "max")));
    case Kind::CapabilityDigestMismatch:
      return fmt::format("capability digest mismatch: offered 0x{:X}, server selected 0x{:X}",
                         number(kHandshakeFields.number(Kind::CapabilityDigestMismatch, "offered")),
                         number(kHandshakeFields.number(Kind::CapabilityDigestMismatch, "selected")));
    case Kind::ConfigGenerationMismatch:
      return fmt::format("config generation mismatch: sent {}, received {}",
                         number(kHandshakeFields.number(Kind::ConfigGenerationMismatch, "sent")),
                         number(kHandshakeFields.number(Kind::ConfigGenerationMismatch, "received")));
    case Kind::Rejected:
      return fmt::format("peer rejected with wire error code 0x{:04X}", static_cast<std::uint16_t>(*code()));
    case Kind::SessionIdMismatch:
      return fmt::format("session id mismatch: expected 0x{:X}, got 0x{:X}",
                         number(kHandshakeFields.number(Kind::SessionIdMismatch, "expected")),
                         number(kHandshakeFields.number(Kind::SessionIdMismatch, "actual")));
    case Kind::UnexpectedMessageType: return fmt::format("unexpected message type: {}", frame_type_name(*frame_type()));
    case Kind::NonIncreasingKeyEpoch:
      return fmt::format("rekey-ack epoch {} not > current epoch {}",
                         number(kHandshakeFields.number(Kind::NonIncreasingKeyEpoch, "acked")),
                         number(kHandshakeFields.number(Kind::NonIncreasingKeyEpoch, "current")));
  }
  return {};
}

std::span<const base::ErrorVariant> HandshakeError::variants() { return kHandshakeErrorVariants; }

std::string DataPlaneError::display() const {
  switch (kind()) {
    case Kind::Session: return "session error: " + protocol()->debug();
    case Kind::Wire: return "wire error: " + wire()->display();
    case Kind::Crypto: return "crypto error: " + crypto_error()->display();
    case Kind::Replay: return fmt::format("anti-replay error: {}", debug_name(*replay()));
    case Kind::InvalidState: return fmt::format("data plane unavailable in state {}", session_state_name(*state()));
    case Kind::UnexpectedMessageType:
      return fmt::format("unexpected message type for protected data: {}", frame_type_name(*frame_type()));
    case Kind::UnsupportedDataExtensions:
      return fmt::format("data frames do not allow extensions in v1 (got {})",
                         number(kDataPlaneFields.number(Kind::UnsupportedDataExtensions, "count")));
    case Kind::SessionIdMismatch:
      return fmt::format("data frame session id mismatch: expected 0x{:X}, got 0x{:X}",
                         number(kDataPlaneFields.number(Kind::SessionIdMismatch, "expected")),
                         number(kDataPlaneFields.number(Kind::SessionIdMismatch, "actual")));
    case Kind::KeyEpochMismatch:
      return fmt::format("data frame key epoch mismatch: expected {}, got {}",
                         number(kDataPlaneFields.number(Kind::KeyEpochMismatch, "expected")),
                         number(kDataPlaneFields.number(Kind::KeyEpochMismatch, "actual")));
    case Kind::CiphertextLengthOverflow:
      return fmt::format("ciphertext length overflow for plaintext {} + overhead {}",
                         number(kDataPlaneFields.number(Kind::CiphertextLengthOverflow, "plaintext_len")),
                         number(kDataPlaneFields.number(Kind::CiphertextLengthOverflow, "overhead")));
    case Kind::CiphertextLengthMismatch:
      return fmt::format("crypto provider produced ciphertext length {}, expected {}",
                         number(kDataPlaneFields.number(Kind::CiphertextLengthMismatch, "actual")),
                         number(kDataPlaneFields.number(Kind::CiphertextLengthMismatch, "expected")));
  }
  return {};
}

std::span<const base::ErrorVariant> DataPlaneError::variants() { return kDataPlaneErrorVariants; }

std::string SessionRuntimeError::display() const {
  switch (kind()) {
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
      return fmt::format("session keys epoch mismatch: expected {}, got {}",
                         number(kSessionRuntimeFields.number(Kind::KeyEpochMismatch, "expected")),
                         number(kSessionRuntimeFields.number(Kind::KeyEpochMismatch, "actual")));
  }
  return {};
}

std::span<const base::ErrorVariant> SessionRuntimeError::variants() { return kSessionRuntimeErrorVariants; }

std::string TunnelError::display() const {
  if (kind() == Kind::Transport) return "transport: " + transport_error()->display();
  return "session: " + session_error()->display();
}

std::span<const base::ErrorVariant> TunnelError::variants() {
  static constexpr base::ErrorVariant kVariants[] = {{"Transport"}, {"Session"}};
  return kVariants;
}

}  // namespace velt::veil
