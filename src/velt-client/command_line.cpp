#include "velt/client/app/command_line.hpp"

#include "velt/base/text.hpp"
#include "velt/platform/process_arguments.hpp"

namespace velt::client {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// A path given on the command line is taken only when it is valid UTF-8;
// otherwise it is consumed and ignored.
void take_path(CommandLine& cl, std::string_view path) {
  if (base::is_valid_utf8(path)) cl.config_path = std::string(path);
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    // An argument that is not valid UTF-8 is never matched against the words.
    if (!base::is_valid_utf8(arg)) {
      i += 1;
      continue;
    }
    if (arg == "check" || arg == "--check" || arg == "check-config") {
      cl.check = true;
      i += 1;
    } else if (arg == "--check-config") {
      cl.check = true;
      if (i + 1 < args.size() && !starts_with(args[i + 1], "--")) {
        take_path(cl, args[i + 1]);
        i += 2;
      } else {
        i += 1;
      }
    } else if (starts_with(arg, "--check-config=")) {
      cl.check = true;
      take_path(cl, arg.substr(std::string_view("--check-config=").size()));
      i += 1;
    } else if (arg == "--config") {
      if (i + 1 < args.size()) {
        take_path(cl, args[i + 1]);
        i += 2;
      } else {
        i += 1;
      }
    } else if (starts_with(arg, "--config=")) {
      take_path(cl, arg.substr(std::string_view("--config=").size()));
      i += 1;
    } else {
      i += 1;
    }
  }
  return cl;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  return platform::process_arguments(argc, argv);
}

}  // namespace velt::client
