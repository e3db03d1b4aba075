// Windows form of the whole-file read: the UTF-16 path opened with CreateFileW
// (sharing read, write and delete, so an editor holding the file open does
// not stop us), a disk file only, read to its end or to the limit.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fmt/format.h>

#include "velt/base/file.hpp"

namespace velt::base {
namespace {

IoError last_error() { return IoError::from_os(static_cast<int>(::GetLastError())); }

class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  ~FileHandle() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

}  // namespace

Result<std::string, IoError> read_file(const std::filesystem::path& path, std::size_t max_size) {
  // The system would take a NUL as the end of the name and open another file.
  if (path.native().find(L'\0') != std::wstring::npos) {
    return err(IoError::with_message(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  // A folder cannot be opened this way (access is denied), as reading it would fail.
  FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return err(last_error());
  // Pipes and devices are refused before a read, which could block.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return err(IoError::with_message(IoErrorKind::InvalidInput, "not a regular file"));
  }
  auto too_large = [&] {
    return err(IoError::with_message(IoErrorKind::InvalidData,
                                     fmt::format("file is larger than the limit of {} bytes", max_size)));
  };
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return err(last_error());
  if (static_cast<std::uint64_t>(size.QuadPart) > max_size) return too_large();
  std::string data;
  char buf[64 * 1024];
  // A file that grows while it is read stops at the limit.
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return err(last_error());
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_size - data.size()) return too_large();
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace velt::base
