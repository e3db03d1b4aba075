/*
 * Copies the arguments after the program name into strings the caller owns, bytes unchanged.
 */
#include "velt/platform/process_arguments.hpp"

namespace velt::platform {

std::vector<std::string> process_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace velt::platform
