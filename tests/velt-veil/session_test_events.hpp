#pragma once
// Every session event: the 29 plain kinds, then the carrying event with each
// of the 16 failure classes.

#include <vector>

#include "velt/veil/session_state.hpp"

namespace velt::veil::testing {

inline std::vector<SessionEvent> all_session_events() {
  std::vector<SessionEvent> out;
  for (std::size_t i = 0; i < SessionEvent::kCount; ++i) out.emplace_back(static_cast<SessionEvent::Kind>(i));
  for (int c = 0; c < 16; ++c) out.push_back(SessionEvent::non_retryable_failure(static_cast<FailureClass>(c)));
  return out;
}

}  // namespace velt::veil::testing
