/*
 * Pins the exact display and debug texts of the native UDP errors, from the single layers up to
 * the datagram error that wraps them. Each table row builds an error through its factory and
 * compares the finished strings, so a renamed case or a swapped argument shows up as a text
 * difference. The tests share no state and can run in any order.
 */
#include "velt/veil/native_udp_error.hpp"

#include <gtest/gtest.h>

namespace velt::veil {
namespace {

// In most rows the display text is a fixed sentence for the layer followed by the inner error's
// debug form, and the debug text nests the same form inside the outer case name. A change to an
// inner debug form therefore alters both columns.
TEST(NativeUdpErrors, DisplayAndDebugTable) {
  struct Case {
    NativeUdpError error;
    std::string display;
    std::string debug;
  };
  // Some rows differ from that pattern. The protocol row shows the inner display text, with the
  // address type as 0x02, while its debug form prints a decimal 2. The association mismatch has
  // its own sentence with both ids, and the closing rows without an inner error use fixed texts.
  // In Replay(Replay(TooOld)) the outer name is the layer and the inner one is the association
  // error's own case. Argument order also varies: wire_too_short takes the actual size first,
  // while unexpected_key_epoch takes the expected value first.
  const Case cases[] = {
      {NativeUdpError::material(KeyMaterialError::key_schedule(KdfError::context(KdfContextError::ZeroKeyEpoch))),
       "Native UDP v2 key material rejected: KeySchedule(Context(ZeroKeyEpoch))",
       "Material(KeySchedule(Context(ZeroKeyEpoch)))"},
      {NativeUdpError::material(KeyMaterialError::key_schedule(KdfError::hkdf_expand())),
       "Native UDP v2 key material rejected: KeySchedule(HkdfExpand)", "Material(KeySchedule(HkdfExpand))"},
      {NativeUdpError::material(KeyMaterialError::exporter(ExporterKeyError::wrong_length(32, 16))),
       "Native UDP v2 key material rejected: Exporter(WrongLength { expected: 32, actual: 16 })",
       "Material(Exporter(WrongLength { expected: 32, actual: 16 }))"},
      {NativeUdpError::material(KeyMaterialError::exporter(ExporterKeyError::all_zero())),
       "Native UDP v2 key material rejected: Exporter(AllZero)", "Material(Exporter(AllZero))"},
      {NativeUdpError::packet(UdpV2PacketError::wire_too_short(50, 51)),
       "Native UDP v2 packet rejected: WireTooShort { actual: 50, minimum: 51 }",
       "Packet(WireTooShort { actual: 50, minimum: 51 })"},
      {NativeUdpError::packet(UdpV2PacketError::unexpected_key_epoch(6, 7)),
       "Native UDP v2 packet rejected: UnexpectedKeyEpoch { expected: 6, actual: 7 }",
       "Packet(UnexpectedKeyEpoch { expected: 6, actual: 7 })"},
      {NativeUdpError::packet(UdpV2PacketError::reserved_flags(128)), "Native UDP v2 packet rejected: ReservedFlags(128)",
       "Packet(ReservedFlags(128))"},
      {NativeUdpError::replay(AssociationError::replay(ReplayError::TooOld)),
       "Native UDP v2 replay rejected: Replay(TooOld)", "Replay(Replay(TooOld))"},
      {NativeUdpError::replay(AssociationError::zero_session_identifier()),
       "Native UDP v2 replay rejected: ZeroSessionIdentifier", "Replay(ZeroSessionIdentifier)"},
      {NativeUdpError::replay(AssociationError::zero_key_epoch()), "Native UDP v2 replay rejected: ZeroKeyEpoch",
       "Replay(ZeroKeyEpoch)"},
      {NativeUdpError::replay(AssociationError::zero_association_id()),
       "Native UDP v2 replay rejected: ZeroAssociationId", "Replay(ZeroAssociationId)"},
      {NativeUdpError::path_control(PathControlError::unknown_opcode(9)),
       "Native UDP v2 path control rejected: UnknownOpcode(9)", "PathControl(UnknownOpcode(9))"},
      {NativeUdpError::path(PathChallengeError::ResponseTokenMismatch),
       "Native UDP v2 path rejected: ResponseTokenMismatch", "Path(ResponseTokenMismatch)"},
      {NativeUdpError::path(PathChallengeError::ZeroChallengeTtl), "Native UDP v2 path rejected: ZeroChallengeTtl",
       "Path(ZeroChallengeTtl)"},
      {NativeUdpError::protocol(TwxpError(TwxpError::Kind::UnknownAddressType, 2)),
       "Native UDP v2 application rejected: unknown TWXP address type 0x02", "Protocol(UnknownAddressType(2))"},
      {NativeUdpError::association_mismatch(8, 9), "Native UDP v2 association mismatch (outer=8, inner=9)",
       "AssociationMismatch { outer: 8, inner: 9 }"},
      {NativeUdpError::state_lock_poisoned(), "Native UDP v2 owner state lock is poisoned", "StateLockPoisoned"},
      {NativeUdpError::missing_initial_application_packet(), "Native UDP v2 path cannot start from a control packet",
       "MissingInitialApplicationPacket"},
      {NativeUdpError::expired(), "Native UDP v2 canonical session has expired", "Expired"},
      {NativeUdpError::revoked(), "Native UDP v2 packet owner has been revoked", "Revoked"},
  };
  // EXPECT lets the remaining rows run after a mismatch, so one run lists every text that changed.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Covers packet error forms that the table above leaves out, without the outer layer around them.
TEST(NativeUdpErrors, PacketErrorDebugForms) {
  // The limits fit together: 65507 is the largest UDP payload over IPv4, and taking off the 51
  // bytes of packet overhead leaves 65456 for the payload. The value 65457 is thus the first size
  // that is too large.
  const std::pair<UdpV2PacketError, std::string> cases[] = {
      {UdpV2PacketError::zero_association_id(), "ZeroAssociationId"},
      {UdpV2PacketError::payload_too_large(65457, 65456), "PayloadTooLarge { actual: 65457, maximum: 65456 }"},
      {UdpV2PacketError::wire_too_large(70000, 65507), "WireTooLarge { actual: 70000, maximum: 65507 }"},
      {UdpV2PacketError::unexpected_routing_tag(), "UnexpectedRoutingTag"},
      {UdpV2PacketError::zero_packet_number(), "ZeroPacketNumber"},
      {UdpV2PacketError::packet_counter_exhausted(), "PacketCounterExhausted"},
      {UdpV2PacketError::authentication_failed(), "AuthenticationFailed"},
      {UdpV2PacketError::payload_length_mismatch(10, 12), "PayloadLengthMismatch { declared: 10, actual: 12 }"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.debug(), text);
  // Here the actual length comes first and the expected one second, the reverse of
  // ExporterKeyError::wrong_length. Both are plain numbers, so a swap would compile and be noticed
  // only in the text.
  EXPECT_EQ(PathControlError::wrong_length(16, 17).debug(), "WrongLength { actual: 16, expected: 17 }");
  EXPECT_EQ(PathControlError::zero_token().debug(), "ZeroToken");
  EXPECT_EQ(AssociationError::association_capacity_exceeded(64).debug(), "AssociationCapacityExceeded { capacity: 64 }");
  // These two are plain enums without a debug() member, so a free function supplies the case name.
  EXPECT_EQ(debug_name(KdfContextError::ZeroServerRandom), "ZeroServerRandom");
  EXPECT_EQ(debug_name(PathChallengeError::DeadlineOverflow), "DeadlineOverflow");
}

// The wrapper adds no prefix of its own: the legacy, TWXP and v2 failures each show their own
// text. The last two lines use the same expired error to show that display() and debug() both pass
// through to it.
TEST(NativeUdpErrors, DatagramErrorShowsTheFailureText) {
  EXPECT_EQ(NativeUdpDatagramError(LegacyUdpError::EncryptFailed).display(), "native UDP: encrypt failed");
  EXPECT_EQ(NativeUdpDatagramError(LegacyUdpError::DecryptFailed).display(), "native UDP: decrypt failed");
  EXPECT_EQ(NativeUdpDatagramError(LegacyUdpError::InvalidPacketHeader).display(), "native UDP: invalid packet header");
  EXPECT_EQ(NativeUdpDatagramError(TwxpError(TwxpError::Kind::Empty)).display(), "empty TWXP payload");
  EXPECT_EQ(NativeUdpDatagramError(NativeUdpError::expired()).display(), "Native UDP v2 canonical session has expired");
  EXPECT_EQ(NativeUdpDatagramError(NativeUdpError::expired()).debug(), "Expired");
}

}  // namespace
}  // namespace velt::veil
