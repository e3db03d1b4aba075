// Windows backend of the console events: one console control handler for
// the life of the process. It runs the action to its end on the thread the
// system calls it on and then returns FALSE, so that the next handler (the
// system's default one, which ends the process) takes the event.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <mutex>

#include "velt/platform/console_events.hpp"

namespace velt::platform {
namespace {

std::mutex& action_mutex() {
  static std::mutex m;
  return m;
}

// Guarded by action_mutex().
ConsoleEndAction& current_action() {
  static ConsoleEndAction action;
  return action;
}

BOOL WINAPI on_control(DWORD code) {
  ConsoleEndAction action;
  {
    std::lock_guard lock(action_mutex());
    action = current_action();
  }
  (void)handle_console_control(code, action);
  return FALSE;
}

}  // namespace

bool on_console_end(ConsoleEndAction before_end) {
  static bool registered = false;
  std::lock_guard lock(action_mutex());
  current_action() = std::move(before_end);
  if (!registered) registered = ::SetConsoleCtrlHandler(on_control, TRUE) != FALSE;
  return registered;
}

}  // namespace velt::platform
