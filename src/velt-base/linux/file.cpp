#include "velt/base/file.hpp"

#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace velt::base {

Result<std::string, IoError> read_file(const std::filesystem::path& path, std::size_t max_size) {
  // The system would take a NUL as the end of the name and open another file.
  if (path.native().find('\0') != std::string::npos) {
    return err(IoError::with_message(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  // Non-blocking, so that opening a FIFO without a writer returns at once;
  // anything but a regular file is then refused before a read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return err(IoError::from_os(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return err(IoError::from_os(code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A directory fails as reading it would.
    if (S_ISDIR(st.st_mode)) return err(IoError::from_os(EISDIR));
    return err(IoError::with_message(IoErrorKind::InvalidInput, "not a regular file"));
  }
  auto too_large = [&] {
    return err(IoError::with_message(IoErrorKind::InvalidData,
                                     fmt::format("file is larger than the limit of {} bytes", max_size)));
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_size) {
    ::close(fd);
    return too_large();
  }
  std::string data;
  char buf[64 * 1024];
  // A file that grows while it is read stops at the limit.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return err(IoError::from_os(code));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_size - data.size()) {
      ::close(fd);
      return too_large();
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace velt::base
