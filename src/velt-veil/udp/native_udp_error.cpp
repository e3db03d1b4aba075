/*
 * Turns the UDP error values into text. Each error class keeps its variant names and fields in a
 * static table returned by variants(), while display() builds a sentence and embeds the text of a
 * nested error. NativeUdpDatagramError sits on top and passes both its forms on to the error it
 * holds: v2, datagram codec or legacy.
 */
#include "velt/veil/native_udp_error.hpp"

#include <fmt/format.h>

#include "velt/base/debug_form.hpp"
#include "velt/base/error_fields.hpp"

namespace velt::veil {

namespace {

constexpr base::ErrorVariant kNativeUdpErrorVariants[] = {
    {"Material"},
    {"Packet"},
    {"Replay"},
    {"PathControl"},
    {"Path"},
    {"Protocol"},
    {"AssociationMismatch", {"outer", "inner"}},
    {"StateLockPoisoned"},
    {"MissingInitialApplicationPacket"},
    {"Expired"},
    {"Revoked"},
};
// Lets display() find a number by kind and field name, so renaming "outer" or "inner" in the table
// above means changing the lookups too.
constexpr base::FieldTable<NativeUdpError::Kind> kNativeUdpFields{kNativeUdpErrorVariants};

}  // namespace

// The switch has no default, so a compiler that warns on unhandled enumerators points out a new
// one left unnamed here.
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

// The names are string literals, so the returned view stays valid for the whole run.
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

// The array is static because the span only points at it; an automatic array would be gone on
// return.
std::span<const base::ErrorVariant> KdfError::variants() {
  static constexpr base::ErrorVariant kVariants[] = {{"Context"}, {"HkdfExpand"}};
  return kVariants;
}

// Here `expected` comes before `actual`; WrongLength in PathControlError has them the other way
// round, so take the order from the table of the class at hand.
std::span<const base::ErrorVariant> ExporterKeyError::variants() {
  static constexpr base::ErrorVariant kVariants[] = {{"WrongLength", {"expected", "actual"}}, {"AllZero"}};
  return kVariants;
}

std::span<const base::ErrorVariant> KeyMaterialError::variants() {
  static constexpr base::ErrorVariant kVariants[] = {{"KeySchedule"}, {"Exporter"}};
  return kVariants;
}

// Field names follow the order of the factory arguments: wire_too_short(40, 51) means actual 40
// and minimum 51, while unexpected_key_epoch takes the expected epoch first. kTupleNumber stands
// where a number has no field name.
std::span<const base::ErrorVariant> UdpV2PacketError::variants() {
  static constexpr base::ErrorVariant kVariants[] = {
      {"ZeroAssociationId"},
      {"PayloadTooLarge", {"actual", "maximum"}},
      {"WireTooShort", {"actual", "minimum"}},
      {"WireTooLarge", {"actual", "maximum"}},
      {"UnexpectedRoutingTag"},
      {"UnexpectedKeyEpoch", {"expected", "actual"}},
      {"ZeroPacketNumber"},
      {"PacketCounterExhausted"},
      {"AuthenticationFailed"},
      {"ReservedFlags", {base::kTupleNumber}},
      {"PayloadLengthMismatch", {"declared", "actual"}},
  };
  return kVariants;
}

std::span<const base::ErrorVariant> AssociationError::variants() {
  static constexpr base::ErrorVariant kVariants[] = {
      {"ZeroSessionIdentifier"},
      {"ZeroKeyEpoch"},
      {"ZeroAssociationId"},
      {"AssociationCapacityExceeded", {"capacity"}},
      {"Replay"},
  };
  return kVariants;
}

std::span<const base::ErrorVariant> PathControlError::variants() {
  static constexpr base::ErrorVariant kVariants[] = {
      {"WrongLength", {"actual", "expected"}},
      {"UnknownOpcode", {base::kTupleNumber}},
      {"ZeroToken"},
  };
  return kVariants;
}

// Each case dereferences the accessor that belongs to its kind, so kind and held error must agree.
// Nested errors appear in debug form, except the protocol error, which supplies its display text,
// and the path error, an enum named by debug_name.
std::string NativeUdpError::display() const {
  switch (kind()) {
    case Kind::Material: return "Native UDP v2 key material rejected: " + material_error()->debug();
    case Kind::Packet: return "Native UDP v2 packet rejected: " + packet_error()->debug();
    case Kind::Replay: return "Native UDP v2 replay rejected: " + replay_error()->debug();
    case Kind::PathControl: return "Native UDP v2 path control rejected: " + path_control_error()->debug();
    case Kind::Path: return fmt::format("Native UDP v2 path rejected: {}", debug_name(*path_error()));
    case Kind::Protocol: return "Native UDP v2 application rejected: " + twxp_error()->display();
    case Kind::AssociationMismatch:
      // `outer` is the id from the decrypted header before the payload and `inner` the one inside
      // the datagram; ids 7 and 9 give "(outer=7, inner=9)".
      return fmt::format("Native UDP v2 association mismatch (outer={}, inner={})",
                         number(kNativeUdpFields.number(Kind::AssociationMismatch, "outer")),
                         number(kNativeUdpFields.number(Kind::AssociationMismatch, "inner")));
    case Kind::StateLockPoisoned: return "Native UDP v2 owner state lock is poisoned";
    case Kind::MissingInitialApplicationPacket: return "Native UDP v2 path cannot start from a control packet";
    case Kind::Expired: return "Native UDP v2 canonical session has expired";
    case Kind::Revoked: return "Native UDP v2 packet owner has been revoked";
  }
  return {};
}

std::span<const base::ErrorVariant> NativeUdpError::variants() { return kNativeUdpErrorVariants; }

std::string_view legacy_udp_error_text(LegacyUdpError e) {
  switch (e) {
    case LegacyUdpError::EncryptFailed: return "native UDP: encrypt failed";
    case LegacyUdpError::DecryptFailed: return "native UDP: decrypt failed";
    case LegacyUdpError::InvalidPacketHeader: return "native UDP: invalid packet header";
  }
  return "?";
}

// Native and codec errors are tried first; what remains must be a legacy error, so `legacy()` is
// dereferenced without a test.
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
