// The platform-independent half of the console events: which control codes
// end the process, and what the handler does with them.

#include "velt/platform/console_events.hpp"

namespace velt::platform {

std::optional<ConsoleEvent> console_event_from_code(std::uint32_t code) {
  switch (code) {
    case 0: return ConsoleEvent::CtrlC;
    case 1: return ConsoleEvent::CtrlBreak;
    case 2: return ConsoleEvent::Close;
    case 5: return ConsoleEvent::Logoff;
    case 6: return ConsoleEvent::Shutdown;
    default: return std::nullopt;
  }
}

std::chrono::milliseconds console_end_patience(ConsoleEvent event) {
  switch (event) {
    case ConsoleEvent::CtrlC:
    case ConsoleEvent::CtrlBreak: return std::chrono::seconds(15);
    case ConsoleEvent::Close:
    case ConsoleEvent::Logoff:
    case ConsoleEvent::Shutdown: break;
  }
  return std::chrono::seconds(1);
}

bool handle_console_control(std::uint32_t code, const ConsoleEndAction& before_end) {
  const auto event = console_event_from_code(code);
  if (!event) return false;
  if (before_end) before_end(*event);
  return true;
}

}  // namespace velt::platform
