/*
 * Holds a TUN failure as a kind plus shared fields, set by one factory per kind and read back by
 * display and debug. text_ carries the tool, the command or the interface name depending on the
 * kind; exit_code_ and io_ matter for one kind each and otherwise get neutral values. Both
 * renderers switch on kind_, so a new kind needs a factory and a case in each.
 */
#include "velt/tun/tun_error.hpp"

#include <fmt/format.h>

#include "velt/base/debug_form.hpp"

namespace velt::tun {

TunError TunError::tool_missing(std::string_view tool) {
  return TunError(Kind::ToolMissing, std::string(tool), 0, base::IoError());
}

TunError TunError::command_failed(std::string cmd, std::int32_t exit_code) {
  return TunError(Kind::CommandFailed, std::move(cmd), exit_code, base::IoError());
}

TunError TunError::adapter_missing(std::string interface_name) {
  return TunError(Kind::AdapterMissing, std::move(interface_name), 0, base::IoError());
}

TunError TunError::io(base::IoError error) { return TunError(Kind::Io, {}, 0, std::move(error)); }

std::string TunError::display() const {
  switch (kind_) {
    case Kind::ToolMissing:
      return fmt::format("{} not found in PATH", text_);
    case Kind::CommandFailed:
      return fmt::format("command failed (exit {}): {}", exit_code_, text_);
    case Kind::AdapterMissing:
      return fmt::format("TUN adapter `{}` did not appear in the Windows interface list", text_);
    case Kind::Io:
      return fmt::format("io: {}", io_.display());
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return {};
}

std::string TunError::debug() const {
  switch (kind_) {
    case Kind::ToolMissing:
      return base::debug_tuple("ToolMissing", base::quoted(text_));
    case Kind::CommandFailed:
      return base::DebugRecord("CommandFailed").field_str("cmd", text_).field_num("exit_code", exit_code_).finish();
    case Kind::AdapterMissing:
      return base::DebugRecord("AdapterMissing").field_str("interface_name", text_).finish();
    case Kind::Io:
      return base::debug_tuple("Io", io_.debug());
  }
  return {};
}

}  // namespace velt::tun
