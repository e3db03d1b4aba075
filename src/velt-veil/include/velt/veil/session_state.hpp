#pragma once
// The state vocabulary of a canonical session: its states, the events that
// move them and the failure classification carried by one event.

#include <cstdint>
#include <string>
#include <string_view>

namespace velt::veil {

enum class SessionState : std::uint8_t {
  Idle = 0,
  ConfigReady = 1,
  Negotiating = 2,
  Established = 3,
  Rekeying = 4,
  Resuming = 5,
  Recovering = 6,
  FallbackPending = 7,
  Closed = 8,
  Failed = 9,
};

// Display and debug form alike.
std::string_view session_state_name(SessionState state);

enum class FailureClass : std::uint8_t {
  AuthFailure,
  VersionMismatch,
  CapabilityMismatch,
  SessionRejected,
  ResumeRejected,
  RekeyFailed,
  NetworkTimeout,
  PathChangeUnstable,
  NatBindingLost,
  DnsResolutionFailed,
  MtuOrFragmentationFailure,
  RoutePolicyMismatch,
  ServerOverloadOrUnavailable,
  ConfigSchemaMismatch,
  OperatorPolicyRejection,
  UnknownTransportFailure,
};

std::string_view failure_class_name(FailureClass failure);

// An event; only `NonRetryableFailure` carries a value, its failure class.
class SessionEvent {
 public:
  enum class Kind : std::uint8_t {
    ConfigAcquired,
    ConnectRequested,
    CompatibleConfigRefresh,
    IncompatibleConfigRefresh,
    HandshakeSuccess,
    AuthFailure,
    PolicyRejected,
    VersionMismatch,
    CapabilityMismatch,
    PathChanged,
    HandshakeTimeout,
    RekeyTriggered,
    PathLost,
    KeepaliveExpired,
    CloseRequested,
    RekeySuccess,
    RekeyRejected,
    RekeyTimeout,
    ResumeAccepted,
    ResumeRejected,
    SessionDead,
    ResumeTimeout,
    ChooseResume,
    ChooseReconnect,
    ChooseFallback,
    BudgetExhausted,
    NonRetryableFailure,
    AlternateBackendSelected,
    FailureHandled,
  };
  static constexpr std::size_t kCount = 29;

  // A plain event (`NonRetryableFailure` built this way carries
  // `UnknownTransportFailure`; use `non_retryable_failure` to choose).
  constexpr SessionEvent(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose
  static constexpr SessionEvent non_retryable_failure(FailureClass failure) {
    SessionEvent e(Kind::NonRetryableFailure);
    e.failure_ = failure;
    return e;
  }

  Kind kind() const { return kind_; }
  FailureClass failure_class() const { return failure_; }

  // `CloseRequested`, `NonRetryableFailure(AuthFailure)`.
  std::string debug() const;

  friend bool operator==(const SessionEvent&, const SessionEvent&) = default;

 private:
  Kind kind_;
  FailureClass failure_ = FailureClass::UnknownTransportFailure;
};

std::string_view session_event_name(SessionEvent::Kind kind);

}  // namespace velt::veil
