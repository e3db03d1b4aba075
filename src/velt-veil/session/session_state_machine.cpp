/*
 * Holds the rules for a client session: which events may move it on, when new epoch keys may
 * replace the current ones, and whether a server's answer fits the offer that was made. The three
 * functions do not call each other; each returns its result or the first rule broken. Only
 * install_epoch_keys changes state, and it does so after its checks have passed.
 */
#include "velt/veil/session_state_machine.hpp"

namespace velt::veil {

using base::err;

base::Result<SessionState, TransitionError> session_transition(SessionState state, SessionEvent event, bool guard) {
  const bool config_acquired = event.kind() == SessionEvent::Kind::ConfigAcquired;
  switch (state) {
    case SessionState::Idle:
      // The guard is not consulted from Idle.
      if (config_acquired) return SessionState::ConfigReady;
      return err(TransitionError::invalid_transition(state, event));
    case SessionState::ConfigReady:
      // This test precedes the guard, so a second ConfigAcquired is reported as an invalid
      // transition even when the guard is false.
      if (config_acquired) return err(TransitionError::invalid_transition(state, event));
      if (!guard) return err(TransitionError::guard_rejected(state, event));
      return SessionState::Negotiating;
    default:
      // The client only opens sessions; every later state is left by other
      // means (the session driver sets Established itself).
      return err(TransitionError::invalid_transition(state, event));
  }
}

base::Result<void, SessionRuntimeError> install_epoch_keys(SessionRuntime& runtime, std::uint32_t expected_epoch,
                                                           EpochKeys keys) {
  // Both failure checks return before the runtime is touched, so a rejected install leaves the old
  // keys and counters in place.
  if (keys.key_epoch != expected_epoch) {
    return err(SessionRuntimeError::key_epoch_mismatch(expected_epoch, keys.key_epoch));
  }
  // Only the first install needs a pending provider, and it uses the flag up. Once active_keys is
  // set, later installs skip this block.
  if (!runtime.active_keys) {
    const bool was_pending = runtime.pending_crypto_provider;
    if (!was_pending) return err(SessionRuntimeError::missing_pending_crypto_provider());
    runtime.pending_crypto_provider = false;
  }
  // Assigning over the old keys wipes their buffers (SecretBytes).
  runtime.active_keys = std::move(keys);
  // The counters describe use of the current keys, so they restart with each install.
  runtime.frames_sealed = 0;
  runtime.frames_opened = 0;
  runtime.bytes_sealed = 0;
  return {};
}

base::Result<void, HandshakeError> check_server_hello(const ClientHelloPayload& offer,
                                                      const ServerHelloPayload& answer) {
  // Both ends of the range are allowed: an offer of 1 to 3 accepts 1, 2 and 3 and refuses 4.
  if (answer.selected_version < offer.version_min || answer.selected_version > offer.version_max) {
    return err(HandshakeError::unsupported_version(offer.version_min, offer.version_max, answer.selected_version));
  }
  if (answer.capability_digest != offer.capability_digest) {
    return err(HandshakeError::capability_digest_mismatch(offer.capability_digest, answer.capability_digest));
  }
  if (answer.config_generation != offer.config_generation) {
    return err(HandshakeError::config_generation_mismatch(offer.config_generation, answer.config_generation));
  }
  return {};
}

}  // namespace velt::veil
