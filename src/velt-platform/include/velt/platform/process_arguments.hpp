#pragma once
// The process's command-line arguments as text, with a backend per platform.

#include <string>
#include <vector>

namespace velt::platform {

// The arguments after the program name. On Linux the bytes of `argv` as they
// are; on Windows the UTF-16 command line (not `argv`, which is in the ANSI
// code page) split as the C runtime splits it, in UTF-8, an argument that is
// not valid UTF-16 becoming one that is not valid UTF-8.
std::vector<std::string> process_arguments(int argc, char** argv);

}  // namespace velt::platform
