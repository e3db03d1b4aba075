/*
 * Reads a whole file into a string in blocks of up to 64 KiB, returning the system error of a
 * failed open or read.
 */
#include "velt/base/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velt::base {

Result<std::string, IoError> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(IoError::from_os(errno));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close() may overwrite errno.
      const int code = errno;
      ::close(fd);
      return err(IoError::from_os(code));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace velt::base
