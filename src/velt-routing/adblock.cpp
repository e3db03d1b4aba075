/*
 * Loads packed 64-bit hashes from several files into one vector that they all append to, then
 * sorts it and drops duplicates.
 */
#include "velt/routing/adblock.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "file_bytes.hpp"

namespace velt::routing {

base::Result<void, std::string> read_adblock_hashes(base::ByteSpan bytes,
                                                    std::vector<std::uint64_t>& out) {
  // Checked before anything is appended, so a bad length leaves out unchanged: 20 bytes fail, 24
  // give three values, and none at all is valid.
  if (bytes.size() % 8 != 0) {
    return base::err(fmt::format("invalid length {} (must be a multiple of 8)", bytes.size()));
  }
  base::ByteReader reader(bytes);
  out.reserve(out.size() + bytes.size() / 8);
  while (const auto v = reader.read_u64_le()) out.push_back(*v);
  return {};
}

base::Result<std::vector<std::uint64_t>, AdblockLoadError> load_adblock_hashes(
    const std::vector<std::filesystem::path>& paths) {
  std::vector<std::uint64_t> hashes;
  for (const auto& path : paths) {
    auto bytes = detail::read_whole_file(path);
    if (!bytes) return base::err(AdblockLoadError{path, bytes.error().display()});
    if (auto r = read_adblock_hashes(base::as_bytes(*bytes), hashes); !r) {
      return base::err(AdblockLoadError{path, std::move(r).error()});
    }
  }
  // unique removes only adjacent equals, so the sort has to come first.
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  return hashes;
}

}  // namespace velt::routing
