// Command texts that do not depend on the host: the joined form used in error
// messages, the Windows command-line quoting and PowerShell string quoting.

#include <string>
#include <string_view>

#include "velt/platform/command_runner.hpp"

namespace velt::platform {

std::string Command::joined() const {
  std::string out = program;
  for (const auto& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

std::string windows_quote_argument(std::string_view arg) {
  const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled; the quote itself is escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote would escape it: double them.
  out.append(quote ? backslashes * 2 : backslashes, '\\');
  if (quote) out += '"';
  return out;
}

std::string windows_command_line(const Command& command) {
  std::string out = windows_quote_argument(command.program);
  for (const auto& a : command.args) {
    out += ' ';
    out += windows_quote_argument(a);
  }
  return out;
}

std::string powershell_single_quoted(std::string_view text) {
  // PowerShell takes U+2018..U+201B (UTF-8 E2 80 98..9B) as single quotes too.
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        const std::string_view quote = text.substr(i, 3);
        out += quote;
        out += quote;
        i += 2;
        continue;
      }
    }
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace velt::platform
