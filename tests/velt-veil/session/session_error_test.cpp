/*
 * Checks the two texts that the session error types can produce: a readable sentence from
 * display() and a nested, constructor-like form from debug(). Errors are built from the inside out
 * by static factories, so a low-level fault is passed to the factory of the layer above it. A
 * wrapper puts its own prefix before the inner display text and puts the inner debug text in
 * parentheses. Most tests are tables of an error and its expected texts, run through one shared
 * helper. The tests share no state and can run in any order.
 */
#include "velt/veil/session_error.hpp"

#include <gtest/gtest.h>

namespace velt::veil {
namespace {

using Ev = SessionEvent::Kind;

// Both strings are compared in full, so a changed space, field name or number base in the error
// types fails a test here.
struct Golden {
  std::string display;
  std::string debug;
};

// Takes any type that has display() and debug(). EXPECT is used instead of ASSERT so that a wrong
// display text does not hide a wrong debug text, and a table loop goes on to its next row. A
// failure is reported at these lines, so the printed strings are what identifies the row.
void expect_texts(const auto& error, const Golden& g) {
  EXPECT_EQ(error.display(), g.display);
  EXPECT_EQ(error.debug(), g.debug);
}

// Goes four levels deep to show that prefixes add up from the outside in: "session: " comes from
// TunnelError, "handshake/runtime error: " from SessionRuntimeError, "wire error: " from
// HandshakeError, and the rest from WireError.
TEST(SessionErrors, NestedTunnelError) {
  const auto e = TunnelError::session(
      SessionRuntimeError::handshake(HandshakeError::wire(WireError::frame_too_short(3))));
  expect_texts(e, {"session: handshake/runtime error: wire error: frame too short: 3 bytes (minimum 32)",
                   "Session(Handshake(Wire(FrameTooShort(3))))"});
  // The accessors return pointers to the wrapped error. They are asserted non-null before the next
  // step follows them, since a null pointer would crash the test program instead of failing one
  // test.
  ASSERT_NE(e.session_error(), nullptr);
  ASSERT_NE(e.session_error()->handshake(), nullptr);
  EXPECT_EQ(*e.session_error()->handshake()->wire(), WireError::frame_too_short(3));
}

// The display text is spelled out, but the expected debug text is built from the inner error's own
// debug(). This test therefore fixes only the "Transport(...)" wrapping and leaves the inner debug
// form open.
TEST(SessionErrors, TransportWrapsTheConnectionError) {
  expect_texts(TunnelError::transport(VeilError::record(RecordError::frame_too_large(65536))),
               {"transport: record framing: VELT frame too large for veil record: 65536 bytes",
                "Transport(" + VeilError::record(RecordError::frame_too_large(65536)).debug() + ")"});
  // An early end of input is not a kind of its own but counts as Io. That is why two prefixes
  // appear: "transport: " from the wrapper and "transport I/O: " from the inner error.
  const auto eof = TunnelError::transport(VeilError::early_eof());
  EXPECT_EQ(eof.display(), "transport: transport I/O: early eof");
  ASSERT_NE(eof.transport_error(), nullptr);
  EXPECT_EQ(eof.transport_error()->kind(), VeilError::Kind::Io);
}

TEST(SessionErrors, HandshakeErrorTable) {
  // Number formats differ by field and by text. Digests and session ids are hexadecimal without
  // leading zeros in display(), so 0x0A prints as 0xA, but decimal in debug(), where 0xABC becomes
  // 2748. The wire error code is padded to four hex digits. Epochs, versions and generations are
  // decimal in both. Argument order matters too: the epoch factory takes the current value 7
  // before the acknowledged 5, though the sentence names 5 first.
  const std::pair<HandshakeError, Golden> cases[] = {
      {HandshakeError::session(ProtocolError::invalid_state_for_session_ready(SessionState::Idle)),
       {"session error: InvalidStateForSessionReady(Idle)", "Session(InvalidStateForSessionReady(Idle))"}},
      {HandshakeError::payload(PayloadError::truncated("server_contribution")),
       {"payload error: payload truncated while reading field 'server_contribution'",
        "Payload(Truncated { field: \"server_contribution\" })"}},
      {HandshakeError::state_transition(TransitionError::guard_rejected(SessionState::ConfigReady, Ev::ConnectRequested)),
       {"state transition error: GuardRejected { state: ConfigReady, event: ConnectRequested }",
        "StateTransition(GuardRejected { state: ConfigReady, event: ConnectRequested })"}},
      {HandshakeError::rejected(WireErrorCode::ServerOverloadOrUnavailable),
       {"peer rejected with wire error code 0x0006", "Rejected(ServerOverloadOrUnavailable)"}},
      {HandshakeError::capability_digest_mismatch(0xABC, 0x1),
       {"capability digest mismatch: offered 0xABC, server selected 0x1",
        "CapabilityDigestMismatch { offered: 2748, selected: 1 }"}},
      {HandshakeError::session_id_mismatch(0xFFFFFFFFFFFFFFFF, 0x0A),
       {"session id mismatch: expected 0xFFFFFFFFFFFFFFFF, got 0xA",
        "SessionIdMismatch { expected: 18446744073709551615, actual: 10 }"}},
      {HandshakeError::unexpected_message_type(FrameType::HandshakeReject),
       {"unexpected message type: HandshakeReject", "UnexpectedMessageType(HandshakeReject)"}},
      {HandshakeError::non_increasing_key_epoch(7, 5),
       {"rekey-ack epoch 5 not > current epoch 7", "NonIncreasingKeyEpoch { current: 7, acked: 5 }"}},
      {HandshakeError::unsupported_version(1, 3, 9),
       {"server selected version 9; client range [1, 3]", "UnsupportedVersion { min: 1, max: 3, selected: 9 }"}},
      {HandshakeError::config_generation_mismatch(4, 5),
       {"config generation mismatch: sent 4, received 5", "ConfigGenerationMismatch { sent: 4, received: 5 }"}},
  };
  // The array takes its size from the rows, so a new row is checked without any change to the
  // loop.
  for (const auto& [error, golden] : cases) expect_texts(error, golden);
}

// ProtocolError has no separate sentence: display() returns the same text as debug(). This is why
// wrappers print lines such as "session error: MissingSessionIdentity".
TEST(SessionErrors, ProtocolErrorDisplaysItsDebugForm) {
  // One string per row is enough here. The row with epochs 3 and 3 shows that an equal epoch is
  // reported as non-increasing, not just a lower one.
  const std::pair<ProtocolError, std::string> cases[] = {
      {ProtocolError::invalid_state_for_rekey_ack(SessionState::Resuming), "InvalidStateForRekeyAck(Resuming)"},
      {ProtocolError::invalid_state_for_recovery_planning(SessionState::Closed),
       "InvalidStateForRecoveryPlanning(Closed)"},
      {ProtocolError::recovery_planning_transition(
           TransitionError::invalid_transition(SessionState::Established, Ev::CloseRequested)),
       "RecoveryPlanningTransition(InvalidTransition { state: Established, event: CloseRequested })"},
      {ProtocolError::invalid_frame_type(FrameType::Data), "InvalidFrameType(Data)"},
      {ProtocolError::missing_compatibility_envelope(), "MissingCompatibilityEnvelope"},
      {ProtocolError::session_identifier_mismatch(1, 2), "SessionIdentifierMismatch { expected: 1, actual: 2 }"},
      {ProtocolError::non_increasing_key_epoch(3, 3), "NonIncreasingKeyEpoch { previous: 3, actual: 3 }"},
      {ProtocolError::zero_session_identifier(), "ZeroSessionIdentifier"},
      {ProtocolError::sequence_number_exhausted(), "SequenceNumberExhausted"},
      {ProtocolError::resume_binding(BindingError::ZeroProtocolVersion), "ResumeBinding(ZeroProtocolVersion)"},
      {ProtocolError::invalid_compatibility_envelope(CompatibilityError::ZeroPolicyGeneration),
       "InvalidCompatibilityEnvelope(ZeroPolicyGeneration)"},
  };
  // The braces build a Golden with the same text in both places.
  for (const auto& [error, text] : cases) expect_texts(error, {text, text});
}

TEST(SessionErrors, DataPlaneErrorTable) {
  // Session ids again switch base, so 0xBEEF is 48879 in the debug text, while epochs and lengths
  // stay decimal. The length rows use one example: 100 plaintext bytes plus 16 of overhead should
  // give 116, and 115 is one short. The mismatch factory takes the expected length first, but its
  // sentence prints the actual length first.
  const std::pair<DataPlaneError, Golden> cases[] = {
      {DataPlaneError::crypto(crypto::CryptoError::aead_failed()),
       {"crypto error: AEAD encrypt/decrypt failed", "Crypto(AeadFailed)"}},
      {DataPlaneError::replay(ReplayError::Duplicate), {"anti-replay error: Duplicate", "Replay(Duplicate)"}},
      {DataPlaneError::invalid_state(SessionState::Rekeying),
       {"data plane unavailable in state Rekeying", "InvalidState(Rekeying)"}},
      {DataPlaneError::unexpected_message_type(FrameType::Keepalive),
       {"unexpected message type for protected data: Keepalive", "UnexpectedMessageType(Keepalive)"}},
      {DataPlaneError::unsupported_data_extensions(2),
       {"data frames do not allow extensions in v1 (got 2)", "UnsupportedDataExtensions { count: 2 }"}},
      {DataPlaneError::session_id_mismatch(0xBEEF, 0x10),
       {"data frame session id mismatch: expected 0xBEEF, got 0x10",
        "SessionIdMismatch { expected: 48879, actual: 16 }"}},
      {DataPlaneError::key_epoch_mismatch(4, 5),
       {"data frame key epoch mismatch: expected 4, got 5", "KeyEpochMismatch { expected: 4, actual: 5 }"}},
      {DataPlaneError::ciphertext_length_overflow(100, 16),
       {"ciphertext length overflow for plaintext 100 + overhead 16",
        "CiphertextLengthOverflow { plaintext_len: 100, overhead: 16 }"}},
      {DataPlaneError::ciphertext_length_mismatch(116, 115),
       {"crypto provider produced ciphertext length 115, expected 116",
        "CiphertextLengthMismatch { expected: 116, actual: 115 }"}},
      {DataPlaneError::wire(WireError::unknown_close_code(9)),
       {"wire error: unknown close code: 0x0009", "Wire(UnknownCloseCode(9))"}},
      {DataPlaneError::session(ProtocolError::missing_session_identity()),
       {"session error: MissingSessionIdentity", "Session(MissingSessionIdentity)"}},
  };
  for (const auto& [error, golden] : cases) expect_texts(error, golden);
}

TEST(SessionErrors, SessionRuntimeErrorTable) {
  // Rows that wrap another layer read "<layer>/runtime error: ", except the adapter fact
  // transition, which has no "/runtime" part. That row also passes an event with a failure class,
  // which prints in parentheses after the event name. The missing_* rows carry no data, so their
  // debug text is the bare name.
  const std::pair<SessionRuntimeError, Golden> cases[] = {
      {SessionRuntimeError::data_plane(DataPlaneError::replay(ReplayError::TooOld)),
       {"data-plane/runtime error: anti-replay error: TooOld", "DataPlane(Replay(TooOld))"}},
      {SessionRuntimeError::crypto(crypto::CryptoError::ecdh_failed()),
       {"crypto/runtime error: ECDH key derivation failed", "Crypto(EcdhFailed)"}},
      {SessionRuntimeError::binding(BindingError::NonIncreasingKeyEpoch),
       {"binding/runtime error: NonIncreasingKeyEpoch", "Binding(NonIncreasingKeyEpoch)"}},
      {SessionRuntimeError::adapter(AdapterError::BackendHandoffUnsupported),
       {"adapter/runtime error: BackendHandoffUnsupported", "Adapter(BackendHandoffUnsupported)"}},
      {SessionRuntimeError::adapter_fact_transition(
           TransitionError::invalid_transition(SessionState::Idle, SessionEvent::non_retryable_failure(FailureClass::NatBindingLost))),
       {"adapter fact transition error: InvalidTransition { state: Idle, event: NonRetryableFailure(NatBindingLost) }",
        "AdapterFactTransition(InvalidTransition { state: Idle, event: NonRetryableFailure(NatBindingLost) })"}},
      {SessionRuntimeError::missing_active_data_plane(),
       {"runtime has no active protected data plane", "MissingActiveDataPlane"}},
      {SessionRuntimeError::missing_pending_handshake_keypair(),
       {"runtime has no pending handshake ephemeral keypair", "MissingPendingHandshakeKeypair"}},
      {SessionRuntimeError::missing_pending_server_hello(),
       {"runtime has no validated pending server hello context", "MissingPendingServerHello"}},
      {SessionRuntimeError::missing_resumption_state(),
       {"runtime has no stored resumption state for resume derivation", "MissingResumptionState"}},
      {SessionRuntimeError::missing_pending_resume_nonce(),
       {"runtime has no pending resume nonce", "MissingPendingResumeNonce"}},
      {SessionRuntimeError::missing_pending_rekey_keypair(),
       {"runtime has no pending rekey keypair", "MissingPendingRekeyKeypair"}},
      {SessionRuntimeError::missing_active_protocol_version(),
       {"runtime has no active negotiated protocol version", "MissingActiveProtocolVersion"}},
  };
  for (const auto& [error, golden] : cases) expect_texts(error, golden);
}

// These values have no display() or debug() call here; the free function debug_name() gives their
// text. Wrappers show the same names, as in "Replay(Duplicate)", so renaming one changes the
// nested texts in the tables above as well.
TEST(SessionErrors, FieldlessFamilies) {
  EXPECT_EQ(debug_name(BindingError::ZeroSessionIdentifier), "ZeroSessionIdentifier");
  EXPECT_EQ(debug_name(CompatibilityError::ZeroCapabilityDigest), "ZeroCapabilityDigest");
  EXPECT_EQ(debug_name(CompatibilityError::ZeroConfigGeneration), "ZeroConfigGeneration");
  EXPECT_EQ(debug_name(ReplayError::ZeroSequenceNumber), "ZeroSequenceNumber");
  EXPECT_EQ(debug_name(AdapterError::RouteOwnershipFailed), "RouteOwnershipFailed");
  EXPECT_EQ(debug_name(AdapterError::AlreadyStarted), "AlreadyStarted");
}

}  // namespace
}  // namespace velt::veil
