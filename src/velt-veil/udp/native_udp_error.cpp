#include "velt/veil/native_udp_error.hpp"

#include <fmt/format.h>

#include "velt/base/debug_form.hpp"

namespace velt::veil {

using base::debug_tuple;
using base::DebugRecord;

std::string_view debug_name(KdfContextError e) {
  switch (e) {
    case KdfContextError::ZeroSessionIdentifier: return "ZeroSessionIdentifier";
    case KdfContextError::ZeroKeyEpoch: return "ZeroKeyEpoch";
    case KdfContextError::ZeroConnectionId: return "ZeroConnectionId";
    case KdfContextError::ZeroClientRandom: return "ZeroClientRandom";
    case KdfContextError::ZeroServerRandom: return "ZeroServerRandom";
  }
  return "?";
}

std::string_view debug_name(PathChallengeError e) {
  switch (e) {
    case PathChallengeError::ZeroChallengeTtl: return "ZeroChallengeTtl";
    case PathChallengeError::ChallengeGenerationFailed: return "ChallengeGenerationFailed";
    case PathChallengeError::CandidateIsCurrent: return "CandidateIsCurrent";
    case PathChallengeError::ChallengeAlreadyPending: return "ChallengeAlreadyPending";
    case PathChallengeError::DeadlineOverflow: return "DeadlineOverflow";
    case PathChallengeError::NoChallengePending: return "NoChallengePending";
    case PathChallengeError::ChallengeExpired: return "ChallengeExpired";
    case PathChallengeError::ResponseAddressMismatch: return "ResponseAddressMismatch";
    case PathChallengeError::ResponseTokenMismatch: return "ResponseTokenMismatch";
  }
  return "?";
}

std::string KdfError::debug() const {
  if (kind_ == Kind::HkdfExpand) return "HkdfExpand";
  return debug_tuple("Context", debug_name(context_));
}

std::string ExporterKeyError::debug() const {
  if (kind_ == Kind::AllZero) return "AllZero";
  return DebugRecord("WrongLength").field_num("expected", expected_).field_num("actual", actual_).finish();
}

std::string KeyMaterialError::debug() const {
  if (kind_ == Kind::KeySchedule) return debug_tuple("KeySchedule", kdf()->debug());
  return debug_tuple("Exporter", exporter_error()->debug());
}

std::string UdpV2PacketError::debug() const {
  auto pair = [this](std::string_view name, std::string_view a, std::string_view b) {
    return DebugRecord(name).field_num(a, first_).field_num(b, second_).finish();
  };
  switch (kind_) {
    case Kind::ZeroAssociationId: return "ZeroAssociationId";
    case Kind::PayloadTooLarge: return pair("PayloadTooLarge", "actual", "maximum");
    case Kind::WireTooShort: return pair("WireTooShort", "actual", "minimum");
    case Kind::WireTooLarge: return pair("WireTooLarge", "actual", "maximum");
    case Kind::UnexpectedRoutingTag: return "UnexpectedRoutingTag";
    case Kind::UnexpectedKeyEpoch: return pair("UnexpectedKeyEpoch", "expected", "actual");
    case Kind::ZeroPacketNumber: return "ZeroPacketNumber";
    case Kind::PacketCounterExhausted: return "PacketCounterExhausted";
    case Kind::AuthenticationFailed: return "AuthenticationFailed";
    case Kind::ReservedFlags: return debug_tuple("ReservedFlags", std::to_string(first_));
    case Kind::PayloadLengthMismatch: return pair("PayloadLengthMismatch", "declared", "actual");
  }
  return {};
}

std::string AssociationError::debug() const {
  switch (kind_) {
    case Kind::ZeroSessionIdentifier: return "ZeroSessionIdentifier";
    case Kind::ZeroKeyEpoch: return "ZeroKeyEpoch";
    case Kind::ZeroAssociationId: return "ZeroAssociationId";
    case Kind::AssociationCapacityExceeded:
      return DebugRecord("AssociationCapacityExceeded").field_num("capacity", capacity_).finish();
    case Kind::Replay: return debug_tuple("Replay", debug_name(replay_));
  }
  return {};
}

std::string PathControlError::debug() const {
  switch (kind_) {
    case Kind::WrongLength:
      return DebugRecord("WrongLength").field_num("actual", first_).field_num("expected", second_).finish();
    case Kind::UnknownOpcode: return debug_tuple("UnknownOpcode", std::to_string(first_));
    case Kind::ZeroToken: return "ZeroToken";
  }
  return {};
}

std::string NativeUdpError::display() const {
  switch (kind_) {
    case Kind::Material: return "Native UDP v2 key material rejected: " + material_error()->debug();
    case Kind::Packet: return "Native UDP v2 packet rejected: " + packet_error()->debug();
    case Kind::Replay: return "Native UDP v2 replay rejected: " + replay_error()->debug();
    case Kind::PathControl: return "Native UDP v2 path control rejected: " + path_control_error()->debug();
    case Kind::Path: return fmt::format("Native UDP v2 path rejected: {}", debug_name(*path_error()));
    case Kind::Protocol: return "Native UDP v2 application rejected: " + twxp_error()->display();
    case Kind::AssociationMismatch:
      return fmt::format("Native UDP v2 association mismatch (outer={}, inner={})", outer_, inner_assoc_);
    case Kind::StateLockPoisoned: return "Native UDP v2 owner state lock is poisoned";
    case Kind::MissingInitialApplicationPacket: return "Native UDP v2 path cannot start from a control packet";
    case Kind::Expired: return "Native UDP v2 canonical session has expired";
    case Kind::Revoked: return "Native UDP v2 packet owner has been revoked";
  }
  return {};
}

std::string NativeUdpError::debug() const {
  switch (kind_) {
    case Kind::Material: return debug_tuple("Material", material_error()->debug());
    case Kind::Packet: return debug_tuple("Packet", packet_error()->debug());
    case Kind::Replay: return debug_tuple("Replay", replay_error()->debug());
    case Kind::PathControl: return debug_tuple("PathControl", path_control_error()->debug());
    case Kind::Path: return debug_tuple("Path", debug_name(*path_error()));
    case Kind::Protocol: return debug_tuple("Protocol", twxp_error()->debug());
    case Kind::AssociationMismatch:
      return DebugRecord("AssociationMismatch").field_num("outer", outer_).field_num("inner", inner_assoc_).finish();
    case Kind::StateLockPoisoned: return "StateLockPoisoned";
    case Kind::MissingInitialApplicationPacket: return "MissingInitialApplicationPacket";
    case Kind::Expired: return "Expired";
    case Kind::Revoked: return "Revoked";
  }
  return {};
}

std::string_view legacy_udp_error_text(LegacyUdpError e) {
  switch (e) {
    case LegacyUdpError::EncryptFailed: return "native UDP: encrypt failed";
    case LegacyUdpError::DecryptFailed: return "native UDP: decrypt failed";
    case LegacyUdpError::InvalidPacketHeader: return "native UDP: invalid packet header";
  }
  return "?";
}

std::string NativeUdpDatagramError::display() const {
  if (const auto* n = native()) return n->display();
  if (const auto* t = twxp()) return t->display();
  return std::string(legacy_udp_error_text(*legacy()));
}

std::string NativeUdpDatagramError::debug() const {
  if (const auto* n = native()) return n->debug();
  if (const auto* t = twxp()) return t->debug();
  // A plain text error: its debug form is the quoted text.
  return base::quoted(legacy_udp_error_text(*legacy()));
}

}  // namespace velt::veil
