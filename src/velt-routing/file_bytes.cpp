#include "file_bytes.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "velt/base/text.hpp"

namespace velt::routing::detail {

base::Result<std::string, base::IoError> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::err(base::IoError::from_os(errno));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return base::err(base::IoError::from_os(code));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string path_display(const std::filesystem::path& path) {
  std::string_view rest = path.native();
  std::string out;
  while (!rest.empty()) {
    const auto bad = base::validate_utf8(rest);
    if (!bad) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, bad->valid_up_to));
    out.append("\xEF\xBF\xBD");
    rest.remove_prefix(bad->valid_up_to + bad->error_len.value_or(rest.size() - bad->valid_up_to));
  }
  return out;
}

}  // namespace velt::routing::detail
