#pragma once
// Text for a console window, with a backend per platform.

#include <cstdio>
#include <string_view>

namespace velt::base {

// Writes the UTF-8 `text` to `file` as text for a console window when the
// file is one (Windows: WriteConsoleW with the text as UTF-16, since the
// console would otherwise show the bytes in its own code page) and returns
// true; false when the file is no console (always on Linux, whose terminals
// take UTF-8 bytes), so the caller writes the bytes as they are.
bool write_console_text(std::FILE* file, std::string_view text);

}  // namespace velt::base
