#pragma once
// Adblock hash lists: files of little-endian 64-bit FNV-1a hashes of blocked
// domains (lowercase, without trailing dots), no header, no separator.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "velt/base/bytes.hpp"
#include "velt/base/result.hpp"

namespace velt::routing {

// Appends the values of one file's bytes to `out`. Fails with
// "invalid length {} (must be a multiple of 8)".
base::Result<void, std::string> read_adblock_hashes(base::ByteSpan bytes,
                                                    std::vector<std::uint64_t>& out);

struct AdblockLoadError {
  std::filesystem::path path;
  std::string reason;
};

// Reads every file in order and returns the merged values, sorted and
// without duplicates; stops at the first failing file.
base::Result<std::vector<std::uint64_t>, AdblockLoadError> load_adblock_hashes(
    const std::vector<std::filesystem::path>& paths);

}  // namespace velt::routing
