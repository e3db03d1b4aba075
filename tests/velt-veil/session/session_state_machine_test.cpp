/*
 * Checks three functions from the session header: the state transition rule, the installing of
 * epoch keys into a runtime, and the comparison of a server answer with the client offer. The
 * transition rule is tested twice, first by a table of chosen rows that fixes the exact error
 * texts, then by a loop over states, events and guard values that restates the rule in code. The
 * key tests follow one runtime through successive installs, because a first install and a
 * replacement have different preconditions. The offer tests change one field at a time, so each
 * refusal has a single possible cause.
 */
#include "velt/veil/session_state_machine.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "session_test_events.hpp"

namespace velt::veil {
namespace {

using Ev = SessionEvent::Kind;

using testing::all_session_events;

// The Idle rows give the same result for both guard values, while the ConfigReady rows with
// ConnectRequested differ only by the guard. That pins where the guard counts and where it is
// ignored.
TEST(SessionTransition, RuleTable) {
  struct Case {
    SessionState state;
    SessionEvent event;
    bool guard;
    // An empty value means the transition must be refused, and only then is error_debug compared.
    std::optional<SessionState> next;
    std::string error_debug;
  };
  const Case cases[] = {
      {SessionState::Idle, Ev::ConfigAcquired, false, SessionState::ConfigReady, ""},
      {SessionState::Idle, Ev::ConfigAcquired, true, SessionState::ConfigReady, ""},
      {SessionState::Idle, Ev::ConnectRequested, true, std::nullopt,
       "InvalidTransition { state: Idle, event: ConnectRequested }"},
      {SessionState::ConfigReady, Ev::ConfigAcquired, true, std::nullopt,
       "InvalidTransition { state: ConfigReady, event: ConfigAcquired }"},
      {SessionState::ConfigReady, Ev::ConnectRequested, true, SessionState::Negotiating, ""},
      {SessionState::ConfigReady, Ev::ConnectRequested, false, std::nullopt,
       "GuardRejected { state: ConfigReady, event: ConnectRequested }"},
      {SessionState::ConfigReady, SessionEvent::non_retryable_failure(FailureClass::AuthFailure), true,
       SessionState::Negotiating, ""},
      {SessionState::ConfigReady, SessionEvent::non_retryable_failure(FailureClass::AuthFailure), false, std::nullopt,
       "GuardRejected { state: ConfigReady, event: NonRetryableFailure(AuthFailure) }"},
      {SessionState::Established, Ev::CloseRequested, true, std::nullopt,
       "InvalidTransition { state: Established, event: CloseRequested }"},
      {SessionState::Negotiating, Ev::HandshakeSuccess, true, std::nullopt,
       "InvalidTransition { state: Negotiating, event: HandshakeSuccess }"},
      {SessionState::Failed, Ev::ConfigAcquired, true, std::nullopt,
       "InvalidTransition { state: Failed, event: ConfigAcquired }"},
  };
  for (const auto& c : cases) {
    // The function returns the next state or an error and takes the current state as an argument,
    // so rows do not affect each other.
    auto r = session_transition(c.state, c.event, c.guard);
    const std::string label = std::string(session_state_name(c.state)) + " + " + c.event.debug();
    if (c.next) {
      ASSERT_TRUE(r.ok()) << label;
      EXPECT_EQ(*r, *c.next) << label;
    } else {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error().debug(), c.error_debug) << label;
      // Transition errors use one text for both forms, so display is held to the debug string too.
      EXPECT_EQ(r.error().display(), c.error_debug) << label;
    }
  }
}

TEST(SessionTransition, EveryStateEventAndGuard) {
  // The bounds 0 and 9 are the numeric values of the states, with Failed as 9. A state added after
  // it would not be visited until this bound is raised.
  for (int s = 0; s <= 9; ++s) {
    const auto state = static_cast<SessionState>(s);
    for (const auto& event : all_session_events()) {
      for (bool guard : {false, true}) {
        auto r = session_transition(state, event, guard);
        // ConfigAcquired is the one event that leaves Idle, and also the one event that
        // ConfigReady refuses as invalid whatever the guard says.
        const bool acquired = event.kind() == Ev::ConfigAcquired;
        if (state == SessionState::Idle && acquired) {
          ASSERT_TRUE(r.ok());
          EXPECT_EQ(*r, SessionState::ConfigReady);
        } else if (state == SessionState::ConfigReady && !acquired && guard) {
          ASSERT_TRUE(r.ok());
          EXPECT_EQ(*r, SessionState::Negotiating);
        } else {
          ASSERT_FALSE(r.ok()) << s << " " << event.debug();
          // GuardRejected means the pair is legal but the guard was false. That happens only in
          // ConfigReady with an event other than ConfigAcquired; other refusals are
          // InvalidTransition, even when the guard is false as well.
          const auto expected_kind = state == SessionState::ConfigReady && !acquired
                                         ? TransitionError::Kind::GuardRejected
                                         : TransitionError::Kind::InvalidTransition;
          EXPECT_EQ(r.error().kind(), expected_kind);
          EXPECT_EQ(r.error().state(), state);
          EXPECT_EQ(r.error().event(), event);
        }
      }
    }
  }
}

// Builds recognisable keys: the send key is filled with the given byte and the receive key with
// the next one, so 0x30 gives 0x30 and 0x31. Swapped directions would then show up in the
// comparisons.
EpochKeys keys_for(std::uint32_t epoch, std::uint8_t fill) {
  EpochKeys k;
  k.send_key = base::SecretBytes(32);
  k.receive_key = base::SecretBytes(32);
  for (std::size_t i = 0; i < 32; ++i) {
    k.send_key[i] = fill;
    k.receive_key[i] = static_cast<std::uint8_t>(fill + 1);
  }
  k.key_epoch = epoch;
  return k;
}

TEST(InstallEpochKeys, EpochMismatchLeavesRuntimeUnchanged) {
  SessionRuntime rt;
  // With the provider pending, the epoch is the only reason left to refuse. The nonzero counter
  // would reveal a reset done before the check.
  rt.pending_crypto_provider = true;
  rt.frames_sealed = 5;
  auto r = install_epoch_keys(rt, 1, keys_for(2, 0x10));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SessionRuntimeError::key_epoch_mismatch(1, 2));
  EXPECT_EQ(r.error().display(), "session keys epoch mismatch: expected 1, got 2");
  EXPECT_EQ(r.error().debug(), "KeyEpochMismatch { expected: 1, actual: 2 }");
  EXPECT_FALSE(rt.active_keys);
  EXPECT_TRUE(rt.pending_crypto_provider);
  EXPECT_EQ(rt.frames_sealed, 5u);
}

TEST(InstallEpochKeys, NeedsPendingProviderOnlyForTheFirstKeys) {
  SessionRuntime without;
  // Both epochs are 3, so this refusal can only come from the missing provider.
  auto refused = install_epoch_keys(without, 3, keys_for(3, 0x20));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "runtime has no pending crypto provider for initial data-plane activation");
  EXPECT_EQ(refused.error().debug(), "MissingPendingCryptoProvider");
  EXPECT_FALSE(without.active_keys);

  SessionRuntime rt;
  rt.pending_crypto_provider = true;
  ASSERT_TRUE(install_epoch_keys(rt, 3, keys_for(3, 0x20)).ok());
  // The first successful install uses up the pending flag.
  EXPECT_FALSE(rt.pending_crypto_provider);
  ASSERT_TRUE(rt.active_keys);
  EXPECT_EQ(rt.active_keys->key_epoch, 3u);
  EXPECT_EQ(rt.active_keys->send_key[0], 0x20);

  // The flag is now clear; replacing the active keys still succeeds and
  // resets the per-key counters.
  rt.frames_sealed = 9;
  rt.frames_opened = 8;
  rt.bytes_sealed = 7;
  ASSERT_TRUE(install_epoch_keys(rt, 4, keys_for(4, 0x30)).ok());
  EXPECT_EQ(rt.active_keys->key_epoch, 4u);
  EXPECT_EQ(rt.active_keys->send_key[31], 0x30);
  EXPECT_EQ(rt.active_keys->receive_key[0], 0x31);
  // Without the reset the sum would be 9 + 8 + 7 = 24; zero shows that all three counters were
  // cleared.
  EXPECT_EQ(rt.frames_sealed + rt.frames_opened + rt.bytes_sealed, 0u);
  EXPECT_FALSE(rt.pending_crypto_provider);
}

TEST(CheckServerHello, ComparesWithTheOffer) {
  // The offered range is inclusive: 1 and 5 are refused below, while 2 and 4 pass at the end.
  const ClientHelloPayload offer{.version_min = 2, .version_max = 4, .capability_digest = 0xABC,
                                 .config_generation = 10, .handshake_contribution = {1}};
  struct Case {
    ServerHelloPayload answer;
    std::string display;
    std::string debug;
  };
  // Each row departs from the offer in one field. The digest error prints hexadecimal for display
  // but decimal for debug, so 0xABC appears there as 2748.
  const Case cases[] = {
      {{1, 0xABC, 10, {1}, {1}}, "server selected version 1; client range [2, 4]",
       "UnsupportedVersion { min: 2, max: 4, selected: 1 }"},
      {{5, 0xABC, 10, {1}, {1}}, "server selected version 5; client range [2, 4]",
       "UnsupportedVersion { min: 2, max: 4, selected: 5 }"},
      {{4, 0x1, 10, {1}, {1}}, "capability digest mismatch: offered 0xABC, server selected 0x1",
       "CapabilityDigestMismatch { offered: 2748, selected: 1 }"},
      {{2, 0xABC, 11, {1}, {1}}, "config generation mismatch: sent 10, received 11",
       "ConfigGenerationMismatch { sent: 10, received: 11 }"},
  };
  for (const auto& c : cases) {
    auto r = check_server_hello(offer, c.answer);
    ASSERT_FALSE(r.ok()) << c.display;
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(r.error().debug(), c.debug);
  }
  EXPECT_TRUE(check_server_hello(offer, {2, 0xABC, 10, {1}, {1}}).ok());
  EXPECT_TRUE(check_server_hello(offer, {4, 0xABC, 10, {1}, {1}}).ok());
}

}  // namespace
}  // namespace velt::veil
