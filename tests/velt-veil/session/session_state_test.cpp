/*
 * Pins the printed names of states, failure classes and events, together with the enum values that
 * loops in the session tests rely on.
 */
#include "velt/veil/session_state.hpp"

#include <gtest/gtest.h>

#include "session_test_events.hpp"

namespace velt::veil {
namespace {

using Ev = SessionEvent::Kind;

using testing::all_session_events;

TEST(SessionVocabulary, NamesAndDebugForms) {
  EXPECT_EQ(session_state_name(SessionState::Idle), "Idle");
  EXPECT_EQ(session_state_name(SessionState::FallbackPending), "FallbackPending");
  EXPECT_EQ(session_state_name(SessionState::Failed), "Failed");
  // The exhaustive transition test counts states from 0 to this value.
  EXPECT_EQ(static_cast<int>(SessionState::Failed), 9);
  EXPECT_EQ(failure_class_name(FailureClass::AuthFailure), "AuthFailure");
  EXPECT_EQ(failure_class_name(FailureClass::UnknownTransportFailure), "UnknownTransportFailure");
  // The event helper casts 0 to 15 into failure classes, so the last class must stay at 15.
  EXPECT_EQ(static_cast<int>(FailureClass::UnknownTransportFailure), 15);
  EXPECT_EQ(SessionEvent(Ev::ConfigAcquired).debug(), "ConfigAcquired");
  EXPECT_EQ(SessionEvent(Ev::FailureHandled).debug(), "FailureHandled");
  EXPECT_EQ(SessionEvent::non_retryable_failure(FailureClass::MtuOrFragmentationFailure).debug(),
            "NonRetryableFailure(MtuOrFragmentationFailure)");
  for (auto e : all_session_events()) EXPECT_EQ(e.debug().find('?'), std::string::npos);
  // The helper builds kinds below kCount, so this equality makes its loop end exactly on
  // FailureHandled.
  EXPECT_EQ(static_cast<std::size_t>(Ev::FailureHandled) + 1, SessionEvent::kCount);
}

}  // namespace
}  // namespace velt::veil
