// Windows backend of console text: when the stream's handle is a console
// (GetConsoleMode succeeds), the UTF-8 text goes out as UTF-16 through
// WriteConsoleW, so the console shows it whatever its code page; a file or a
// pipe keeps getting the UTF-8 bytes.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <io.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "console_output.hpp"

namespace velt::base {
namespace {

// The most UTF-16 units handed to one WriteConsoleW call: older consoles
// refuse very long writes.
constexpr std::size_t kChunk = 8192;

}  // namespace

bool write_console_text(std::FILE* file, std::string_view text) {
  const int fd = _fileno(file);
  if (fd < 0) return false;
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode)) return false;
  if (text.empty()) return true;
  // Ill-formed UTF-8 becomes U+FFFD (no MB_ERR_INVALID_CHARS).
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (units <= 0) return true;
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
  // Anything the C stream holds goes first.
  (void)std::fflush(file);
  std::size_t at = 0;
  while (at < wide.size()) {
    std::size_t n = std::min(kChunk, wide.size() - at);
    // A surrogate pair stays whole.
    if (at + n < wide.size() && wide[at + n - 1] >= 0xD800 && wide[at + n - 1] <= 0xDBFF) --n;
    DWORD written = 0;
    if (!WriteConsoleW(handle, wide.data() + at, static_cast<DWORD>(n), &written, nullptr) || written == 0) break;
    at += written;
  }
  return true;
}

}  // namespace velt::base
