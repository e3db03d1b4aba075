// Linux backend of the console events: there are none; signals end the
// process and the caller watches them.

#include "velt/platform/console_events.hpp"

namespace velt::platform {

bool on_console_end(ConsoleEndAction) { return false; }

}  // namespace velt::platform
