/*
 * Checks that ThrottledWarnings prints one line per key in ten seconds and that warn() returns
 * whether it printed. A manual clock drives the window, and a recording sink collects the lines,
 * except in the last test, which goes through StartupContext to standard error.
 */
#include "velt/base/warn_throttled.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "captured_output.hpp"
#include "velt/client/context/startup_context.hpp"

namespace velt::client {
namespace {

using base::ThrottledWarnings;
using namespace std::chrono_literals;

// Collects printed lines under a mutex, since two threads may print. The sink captures this, so
// the object must stay in place and outlive the ThrottledWarnings using it.
struct Printed {
  std::mutex mu;
  std::vector<std::string> lines;
  ThrottledWarnings::Print sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
};

TEST(WarnThrottled, OneLinePerKeyPerTenWholeSeconds) {
  base::ManualClock clock;
  Printed printed;
  ThrottledWarnings warnings(clock, printed.sink());
  struct Step {
    base::Clock::Duration advance;
    bool printed;
  };
  // Times measured from the first print of the key.
  const std::vector<Step> steps = {
      {0s, true}, {1s, false}, {8999ms, false}, {999ms, true}, {9999ms, false}, {1ms, true},
  };
  int n = 0;
  for (const auto& step : steps) {
    clock.advance(step.advance);
    EXPECT_EQ(warnings.warn("key-a", "line " + std::to_string(n)), step.printed) << "step " << n;
    ++n;
  }
  EXPECT_EQ(printed.lines, (std::vector<std::string>{"line 0", "line 3", "line 5"}));
}

TEST(WarnThrottled, KeysAreIndependentAndComparedByContent) {
  base::ManualClock clock;
  Printed printed;
  ThrottledWarnings warnings(clock, printed.sink());
  EXPECT_TRUE(warnings.warn("alpha", "a1"));
  EXPECT_TRUE(warnings.warn("beta", "b1"));
  // Built at run time, so its characters are stored apart from the literal and only their content
  // can match.
  std::string same_key = "alp";
  same_key += "ha";
  EXPECT_FALSE(warnings.warn(same_key, "a2"));
  clock.advance(5s);
  EXPECT_FALSE(warnings.warn("beta", "b2"));
  // The call refused at 5 s did not restart beta's window, so it prints again at 10 s.
  clock.advance(5s);
  EXPECT_TRUE(warnings.warn("alpha", "a3"));
  EXPECT_TRUE(warnings.warn("beta", "b3"));
  EXPECT_EQ(printed.lines, (std::vector<std::string>{"a1", "b1", "a3", "b3"}));
}

TEST(WarnThrottled, TwoThreadsRacingOnOneKeyPrintOnce) {
  base::ManualClock clock;
  Printed printed;
  ThrottledWarnings warnings(clock, printed.sink());
  std::atomic<int> printed_calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        if (warnings.warn(t == 0 ? "shared" : "shared", "racing")) ++printed_calls;
      }
    });
  }
  // Joining first lets the lines be read below without the mutex.
  for (auto& t : threads) t.join();
  EXPECT_EQ(printed_calls.load(), 1);
  EXPECT_EQ(printed.lines.size(), 1u);
}

TEST(WarnThrottled, StartupInstancePrintsOnStandardError) {
  base::ManualClock clock;
  StartupContext context(clock);
  velt::testing::CapturedOutput captured;
  context.warnings().warn("warn_throttled_test_key", "tun-udp: first");
  context.warnings().warn("warn_throttled_test_key", "tun-udp: second");
  EXPECT_EQ(captured.err(), "tun-udp: first\n");
  EXPECT_EQ(captured.out(), "");
}

}  // namespace
}  // namespace velt::client
