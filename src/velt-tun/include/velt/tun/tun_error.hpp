#pragma once
// The error of the system-route and adapter layer.

#include <cstdint>
#include <string>
#include <string_view>

#include "velt/base/io_error.hpp"

namespace velt::tun {

class TunError {
 public:
  enum class Kind : std::uint8_t { ToolMissing, CommandFailed, AdapterMissing, Io };

  static TunError tool_missing(std::string_view tool);
  static TunError command_failed(std::string cmd, std::int32_t exit_code);
  static TunError adapter_missing(std::string interface_name);
  static TunError io(base::IoError error);

  TunError() : TunError(io(base::IoError())) {}

  Kind kind() const { return kind_; }
  // The tool's name, the failed command or the interface name.
  const std::string& text() const { return text_; }
  std::int32_t exit_code() const { return exit_code_; }
  const base::IoError& io_error() const { return io_; }

  // "command failed (exit -1073741819): route.exe ...", "io: ...", ...
  std::string display() const;
  // `CommandFailed { cmd: "...", exit_code: 1 }`, `Io(...)`, ...
  std::string debug() const;

 private:
  TunError(Kind kind, std::string text, std::int32_t exit_code, base::IoError io)
      : kind_(kind), text_(std::move(text)), exit_code_(exit_code), io_(std::move(io)) {}

  Kind kind_;
  std::string text_;
  std::int32_t exit_code_ = 0;
  base::IoError io_;
};

}  // namespace velt::tun
