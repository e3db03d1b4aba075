#include "os_error.hpp"

#include <cstring>

namespace velt::base {

IoErrorKind os_error_kind(int code) { return kind_from_errno(code); }

std::string os_error_text(int code) { return std::strerror(code); }

}  // namespace velt::base
