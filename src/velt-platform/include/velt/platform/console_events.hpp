#pragma once
// How the process hears that its console or its session is ending, with a
// backend per platform.
//
// Windows delivers Ctrl-C, Ctrl-Break, the closing of the console window,
// logoff and shutdown as console control events, each on a thread of its
// own. The process ends once the handler returns (after a close, logoff or
// shutdown the system ends it anyway a few seconds later, about 5 s after a
// close), so whatever must happen before the end happens synchronously in
// the handler. Linux has no such events: signals end the process there, and
// the caller watches them itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace velt::platform {

enum class ConsoleEvent : std::uint8_t { CtrlC, CtrlBreak, Close, Logoff, Shutdown };

// The event of a Windows console control code (CTRL_C_EVENT 0,
// CTRL_BREAK_EVENT 1, CTRL_CLOSE_EVENT 2, CTRL_LOGOFF_EVENT 5,
// CTRL_SHUTDOWN_EVENT 6); none for any other code.
std::optional<ConsoleEvent> console_event_from_code(std::uint32_t code);

// How long the work before the end may wait for system changes still under
// way: where the system ends the process on its own clock (close, logoff,
// shutdown) only a short part of that time, so that undoing what is in place
// still fits; where it waits for the handler (Ctrl-C, Ctrl-Break) as long as
// an exit by `quit`.
std::chrono::milliseconds console_end_patience(ConsoleEvent event);

using ConsoleEndAction = std::function<void(ConsoleEvent)>;

// The handler's decision for one control code: for a code that ends the
// process, runs `before_end` to its end on the calling thread and returns
// true; any other code is left alone (false). Either way the handler then
// passes the code on, so the system's own handling ends the process.
bool handle_console_control(std::uint32_t code, const ConsoleEndAction& before_end);

// Windows: registers a console control handler that runs `before_end`
// through handle_console_control (once registered it stays for the life of
// the process; a later call replaces the action); true once it is
// registered. Linux: returns false and keeps nothing.
bool on_console_end(ConsoleEndAction before_end);

}  // namespace velt::platform
