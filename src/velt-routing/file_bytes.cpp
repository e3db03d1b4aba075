#include "file_bytes.hpp"

#include "velt/base/file.hpp"
#include "velt/base/text.hpp"

namespace velt::routing::detail {

base::Result<std::string, base::IoError> read_whole_file(const std::filesystem::path& path) {
  return base::read_file(path);
}

std::string path_display(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

}  // namespace velt::routing::detail
