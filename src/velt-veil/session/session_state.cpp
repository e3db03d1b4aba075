/*
 * Turns session states, failure classes and session events into text by casting each enum value to
 * an index into a constant name table. The tables are tied to the enums by position alone, so
 * reordering or inserting an enumerator means changing the matching table in the same place.
 * SessionEvent::debug builds on the two lookups for kinds and failures.
 */
#include "velt/veil/session_state.hpp"

#include <array>

#include "velt/base/debug_form.hpp"

namespace velt::veil {

std::string_view session_state_name(SessionState state) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "Idle",       "ConfigReady", "Negotiating",     "Established", "Rekeying",
      "Resuming",   "Recovering",  "FallbackPending", "Closed",      "Failed",
  };
  const auto i = static_cast<std::size_t>(state);
  // The bound check turns a value outside the table into "?" rather than an out-of-range read: 9
  // gives "Failed", while 10 is not below the size of 10.
  return i < kNames.size() ? kNames[i] : "?";
}

std::string_view failure_class_name(FailureClass failure) {
  static constexpr std::array<std::string_view, 16> kNames = {
      "AuthFailure",
      "VersionMismatch",
      "CapabilityMismatch",
      "SessionRejected",
      "ResumeRejected",
      "RekeyFailed",
      "NetworkTimeout",
      "PathChangeUnstable",
      "NatBindingLost",
      "DnsResolutionFailed",
      "MtuOrFragmentationFailure",
      "RoutePolicyMismatch",
      "ServerOverloadOrUnavailable",
      "ConfigSchemaMismatch",
      "OperatorPolicyRejection",
      "UnknownTransportFailure",
  };
  const auto i = static_cast<std::size_t>(failure);
  return i < kNames.size() ? kNames[i] : "?";
}

std::string_view session_event_name(SessionEvent::Kind kind) {
  // The array takes its size from SessionEvent::kCount. Too many names fail to compile, but too
  // few compile and leave empty names at the end.
  static constexpr std::array<std::string_view, SessionEvent::kCount> kNames = {
      "ConfigAcquired",
      "ConnectRequested",
      "CompatibleConfigRefresh",
      "IncompatibleConfigRefresh",
      "HandshakeSuccess",
      "AuthFailure",
      "PolicyRejected",
      "VersionMismatch",
      "CapabilityMismatch",
      "PathChanged",
      "HandshakeTimeout",
      "RekeyTriggered",
      "PathLost",
      "KeepaliveExpired",
      "CloseRequested",
      "RekeySuccess",
      "RekeyRejected",
      "RekeyTimeout",
      "ResumeAccepted",
      "ResumeRejected",
      "SessionDead",
      "ResumeTimeout",
      "ChooseResume",
      "ChooseReconnect",
      "ChooseFallback",
      "BudgetExhausted",
      "NonRetryableFailure",
      "AlternateBackendSelected",
      "FailureHandled",
  };
  const auto i = static_cast<std::size_t>(kind);
  return i < kNames.size() ? kNames[i] : "?";
}

std::string SessionEvent::debug() const {
  // The failure class is read for this kind alone; other kinds print just their name.
  if (kind_ == Kind::NonRetryableFailure) {
    return base::debug_tuple(session_event_name(kind_), failure_class_name(failure_));
  }
  return std::string(session_event_name(kind_));
}

}  // namespace velt::veil
