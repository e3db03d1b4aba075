#pragma once
// The opening steps of a canonical session: the transition step, the
// installation of an epoch's keys into the session runtime, and the check of
// the server's answer against the client's offer.

#include <cstdint>
#include <optional>

#include "velt/base/result.hpp"
#include "velt/base/secret.hpp"
#include "velt/veil/session_error.hpp"
#include "velt/veil/session_frame.hpp"
#include "velt/veil/session_state.hpp"

namespace velt::veil {

// The next state for `event` in `state`; `guard` is the caller's verdict that
// the step may proceed. Pure: the caller stores the result.
base::Result<SessionState, TransitionError> session_transition(SessionState state, SessionEvent event, bool guard);

// One epoch's session keys, as the session key agreement derived them.
struct EpochKeys {
  base::SecretBytes send_key;     // 32 bytes
  base::SecretBytes receive_key;  // 32 bytes
  std::uint32_t key_epoch = 0;    // the salt value they were derived with
};

// The protocol state of one canonical session that the opening steps touch.
struct SessionRuntime {
  SessionState state = SessionState::Idle;
  std::optional<EpochKeys> active_keys;
  // Per-key counters of the protected data plane; reset whenever keys are
  // installed.
  std::uint64_t frames_sealed = 0;
  std::uint64_t frames_opened = 0;
  std::uint64_t bytes_sealed = 0;
  // A crypto provider waits for the initial activation of the data plane.
  bool pending_crypto_provider = false;
};

// Installs `keys` as the runtime's active keys. The keys are consumed either
// way (a refused pair is wiped with its buffers); a failure leaves the
// runtime unchanged.
base::Result<void, SessionRuntimeError> install_epoch_keys(SessionRuntime& runtime, std::uint32_t expected_epoch,
                                                           EpochKeys keys);

// Compares a validated ServerHello with the ClientHello it answers:
// the selected version inside the offered range, the same capability digest,
// the same configuration generation.
base::Result<void, HandshakeError> check_server_hello(const ClientHelloPayload& offer,
                                                      const ServerHelloPayload& answer);

}  // namespace velt::veil
