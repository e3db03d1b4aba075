/*
 * Linux backend for system error numbers, which are plain errno values here.
 */
#include "os_error.hpp"

#include <cstring>

namespace velt::base {

IoErrorKind os_error_kind(int code) { return kind_from_errno(code); }

std::string os_error_text(int code) { return std::strerror(code); }

bool os_error_ends_read(int) { return false; }

}  // namespace velt::base
