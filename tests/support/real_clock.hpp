#pragma once
// The real clock of a test program, for the tests that wait on real sockets
// or real time. The client takes its clock from its start-up context; a test
// program makes its own here.

#include "velt/base/clock.hpp"

namespace velt::testing {

inline base::Clock& real_clock() {
  static base::SystemClock clock;
  return clock;
}

}  // namespace velt::testing
