// Which Windows console control codes end the process, and how the handler
// treats them (the decision is the same on every host; only the Windows
// backend registers it with the console).

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "velt/platform/console_events.hpp"

namespace velt::platform {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleEvents, CodesThatEndTheProcess) {
  const struct {
    std::uint32_t code;
    std::optional<ConsoleEvent> event;
  } cases[] = {
      {0, ConsoleEvent::CtrlC},   {1, ConsoleEvent::CtrlBreak}, {2, ConsoleEvent::Close},
      {3, std::nullopt},          {4, std::nullopt},            {5, ConsoleEvent::Logoff},
      {6, ConsoleEvent::Shutdown}, {7, std::nullopt},           {0xFFFFFFFFu, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console_event_from_code(c.code), c.event) << c.code;
    std::vector<ConsoleEvent> seen;
    EXPECT_EQ(handle_console_control(c.code, [&](ConsoleEvent e) { seen.push_back(e); }), c.event.has_value())
        << c.code;
    EXPECT_EQ(seen, c.event ? std::vector<ConsoleEvent>{*c.event} : std::vector<ConsoleEvent>{}) << c.code;
  }
  // No action registered: the decision stands, nothing runs.
  EXPECT_TRUE(handle_console_control(2, nullptr));
}

TEST(ConsoleEvents, PatienceFitsWhatTheSystemAllows) {
  // The system ends the process about 5 s after a close: waiting for work
  // under way takes at most a fifth of that, leaving the undo the rest.
  for (const auto e : {ConsoleEvent::Close, ConsoleEvent::Logoff, ConsoleEvent::Shutdown}) {
    EXPECT_GT(console_end_patience(e), 0ms);
    EXPECT_LE(console_end_patience(e), 1s);
  }
  // Ctrl-C and Ctrl-Break wait for the handler as long as it takes: the same
  // patience as an exit by `quit`.
  EXPECT_EQ(console_end_patience(ConsoleEvent::CtrlC), 15s);
  EXPECT_EQ(console_end_patience(ConsoleEvent::CtrlBreak), 15s);
}

#ifndef _WIN32
TEST(ConsoleEvents, LinuxHasNoConsoleEventsToWatch) {
  EXPECT_FALSE(on_console_end([](ConsoleEvent) {}));
}
#endif

}  // namespace
}  // namespace velt::platform
