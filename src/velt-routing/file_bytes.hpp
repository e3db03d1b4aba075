#pragma once
// Whole-file reads and path display for the routing loaders.

#include <filesystem>
#include <string>

#include "velt/base/io_error.hpp"
#include "velt/base/result.hpp"

namespace velt::routing::detail {

// The whole file, or the operating system's error.
base::Result<std::string, base::IoError> read_whole_file(const std::filesystem::path& path);

// The path as text for messages; bytes that are not UTF-8 become U+FFFD.
std::string path_display(const std::filesystem::path& path);

}  // namespace velt::routing::detail
