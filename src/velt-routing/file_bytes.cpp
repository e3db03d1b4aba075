/*
 * Small helpers for the loaders: file reading is passed on to the base library, and a path becomes
 * UTF-8 text, from UTF-16 on Windows and from its raw bytes elsewhere.
 */
#include "file_bytes.hpp"

#include "velt/base/file.hpp"
#include "velt/base/text.hpp"

namespace velt::routing::detail {

base::Result<std::string, base::IoError> read_whole_file(const std::filesystem::path& path) {
  return base::read_file(path);
}

std::string path_display(const std::filesystem::path& path) {
#ifdef _WIN32
  // Names are UTF-16 there; an unpaired surrogate becomes U+FFFD.
  const std::wstring& name = path.native();
  return base::utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(name.data()), name.size()));
#else
  return base::utf8_lossy(path.native());
#endif
}

}  // namespace velt::routing::detail
