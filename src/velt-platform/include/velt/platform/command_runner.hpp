#pragma once
// Running system programs: an argument vector in, the exit code and (when
// asked) the standard output back. No shell is ever involved, so no argument
// text can change which program runs or what it is told.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velt/base/io_error.hpp"
#include "velt/base/result.hpp"

namespace velt::platform {

// A program and its arguments in order.
struct Command {
  std::string program;
  std::vector<std::string> args;

  // The program and the arguments joined by single blanks, unquoted
  // ("route.exe delete 10.1.2.3 mask 255.255.255.255 192.168.1.1").
  std::string joined() const;
  bool operator==(const Command&) const = default;
};

// What happens to the child's standard output and error.
enum class OutputMode : std::uint8_t {
  Discard,  // both captured and thrown away
  Keep,     // standard output captured and returned; standard error thrown away
  Inherit,  // the child writes to this process's standard handles
};

struct CommandOutcome {
  // The exit code read as a signed 32-bit number (0xC0000005 is -1073741819).
  // On Linux a child ended by a signal gives minus the signal number.
  std::int32_t exit_code = 0;
  std::string output;  // standard output in Keep mode, else empty
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the program to its end. Fails only when the program could not be
  // started or its output could not be read; a non-zero exit is an outcome.
  virtual base::Result<CommandOutcome, base::IoError> run(const Command& command, OutputMode mode) = 0;
};

// The host's runner. Windows: CreateProcessW without a console window, the
// system's own programs taken from the system directory. Linux: posix_spawn,
// a bare program name looked up in the system program folders only.
CommandRunner& system_command_runner();

// One argument in the Windows command-line convention: enclosed in double
// quotes when empty or holding a blank or a tab; a double quote written as
// backslash and quote, the backslashes before it doubled, and the backslashes
// before a closing quote doubled.
std::string windows_quote_argument(std::string_view arg);
// The program name and each argument after one blank, each quoted as above.
std::string windows_command_line(const Command& command);
// `text` as a PowerShell single-quoted string: every single-quote character
// (', U+2018, U+2019, U+201A, U+201B) doubled.
std::string powershell_single_quoted(std::string_view text);

}  // namespace velt::platform
