#pragma once
// Whole-file reads for configuration, rule lists and certificates.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "velt/base/io_error.hpp"
#include "velt/base/result.hpp"

namespace velt::base {

// Every byte of the file, or why not: the operating system's error, a path
// with a NUL, something other than a regular file (refused without blocking,
// so a FIFO never hangs the reader), or more than `max_size` bytes (also
// when the file grows past it while being read).
// A path named by UTF-8 text: the same bytes on Linux; on Windows the UTF-16
// name (a plain string would be read in the ANSI code page there).
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

Result<std::string, IoError> read_file(const std::filesystem::path& path,
                                       std::size_t max_size = static_cast<std::size_t>(-1));

}  // namespace velt::base
