#pragma once
// Whole-file reads for configuration, rule lists and certificates.

#include <filesystem>
#include <string>

#include "velt/base/io_error.hpp"
#include "velt/base/result.hpp"

namespace velt::base {

// Every byte of the file, or the operating system's error.
Result<std::string, IoError> read_file(const std::filesystem::path& path);

}  // namespace velt::base
