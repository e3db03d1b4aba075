#pragma once
// The command line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velt::client {

inline constexpr std::string_view kDefaultConfigPath = "deploy/velt-client.toml";

struct CommandLine {
  std::string config_path = std::string(kDefaultConfigPath);
  bool check = false;

  bool operator==(const CommandLine&) const = default;
};

// Reads the arguments (without the program name) left to right. Never fails;
// unknown arguments are ignored and the last path given wins. An argument
// that is not valid UTF-8 matches no word, and as a path it is consumed but
// not used.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The process's arguments after the program name.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace velt::client
