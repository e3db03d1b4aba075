#include "velt/veil/session_error.hpp"

#include <fmt/format.h>

#include "velt/base/debug_form.hpp"

namespace velt::veil {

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

std::span<const base::ErrorVariant> TransitionError::variants() {
  static constexpr base::ErrorVariant kVariants[] = {
      {"InvalidTransition", {"state"}, {}, "event"},
      {"GuardRejected", {"state"}, {}, "event"},
  };
  return kVariants;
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
      return fmt::format("server selected version {}; client range [{}, {}]", number("selected"), number("min"),
                         number("max"));
    case Kind::CapabilityDigestMismatch:
      return fmt::format("capability digest mismatch: offered 0x{:X}, server selected 0x{:X}", number("offered"),
                         number("selected"));
    case Kind::ConfigGenerationMismatch:
      return fmt::format("config generation mismatch: sent {}, received {}", number("sent"), number("received"));
    case Kind::Rejected:
      return fmt::format("peer rejected with wire error code 0x{:04X}", static_cast<std::uint16_t>(*code()));
    case Kind::SessionIdMismatch:
      return fmt::format("session id mismatch: expected 0x{:X}, got 0x{:X}", number("expected"), number("actual"));
    case Kind::UnexpectedMessageType: return fmt::format("unexpected message type: {}", frame_type_name(*frame_type()));
    case Kind::NonIncreasingKeyEpoch:
      return fmt::format("rekey-ack epoch {} not > current epoch {}", number("acked"), number("current"));
  }
  return {};
}

std::span<const base::ErrorVariant> HandshakeError::variants() {
  static constexpr base::ErrorVariant kVariants[] = {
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
  return kVariants;
}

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
      return fmt::format("data frames do not allow extensions in v1 (got {})", number("count"));
    case Kind::SessionIdMismatch:
      return fmt::format("data frame session id mismatch: expected 0x{:X}, got 0x{:X}", number("expected"),
                         number("actual"));
    case Kind::KeyEpochMismatch:
      return fmt::format("data frame key epoch mismatch: expected {}, got {}", number("expected"), number("actual"));
    case Kind::CiphertextLengthOverflow:
      return fmt::format("ciphertext length overflow for plaintext {} + overhead {}", number("plaintext_len"),
                         number("overhead"));
    case Kind::CiphertextLengthMismatch:
      return fmt::format("crypto provider produced ciphertext length {}, expected {}", number("actual"),
                         number("expected"));
  }
  return {};
}

std::span<const base::ErrorVariant> DataPlaneError::variants() {
  static constexpr base::ErrorVariant kVariants[] = {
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
  return kVariants;
}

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
      return fmt::format("session keys epoch mismatch: expected {}, got {}", number("expected"), number("actual"));
  }
  return {};
}

std::span<const base::ErrorVariant> SessionRuntimeError::variants() {
  static constexpr base::ErrorVariant kVariants[] = {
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
  return kVariants;
}

std::string TunnelError::display() const {
  if (kind() == Kind::Transport) return "transport: " + transport_error()->display();
  return "session: " + session_error()->display();
}

std::span<const base::ErrorVariant> TunnelError::variants() {
  static constexpr base::ErrorVariant kVariants[] = {{"Transport"}, {"Session"}};
  return kVariants;
}

}  // namespace velt::veil
