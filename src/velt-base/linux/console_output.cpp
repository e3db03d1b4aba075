// Linux backend of console text: terminals take UTF-8 bytes as they are.

#include "console_output.hpp"

namespace velt::base {

bool write_console_text(std::FILE*, std::string_view) { return false; }

}  // namespace velt::base
