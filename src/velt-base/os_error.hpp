#pragma once
// The operating system's own error numbers: errno values on Linux, Win32 and
// Winsock codes on Windows (each backend in its own folder).

#include <string>

#include "velt/base/io_error.hpp"

namespace velt::base {

IoErrorKind os_error_kind(int code);
// The system's description of `code`, without a trailing line break.
std::string os_error_text(int code);
// True when `code`, the error of a read, means the sending side has finished:
// never on Linux (the end of a stream is a read of zero bytes there); on
// Windows a pipe whose writing end was closed.
bool os_error_ends_read(int code);

}  // namespace velt::base
