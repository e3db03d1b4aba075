#pragma once
// The operating system's own error numbers: errno values on Linux, Win32 and
// Winsock codes on Windows (each backend in its own folder).

#include <string>

#include "velt/base/io_error.hpp"

namespace velt::base {

IoErrorKind os_error_kind(int code);
// The system's description of `code`, without a trailing line break.
std::string os_error_text(int code);

}  // namespace velt::base
