#include "velt/client/run_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "velt/base/output.hpp"
#include "velt/client/command_line.hpp"
#include "velt/client/config_check.hpp"
#include "velt/client/startup.hpp"
#include "velt/client/text.hpp"

namespace velt::client {

base::Result<std::string, base::IoError> read_config_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::err(base::IoError::from_os(errno));
  std::string text;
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
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) {
    return base::err(base::IoError::with_message(base::IoErrorKind::InvalidData,
                                                 "stream did not contain valid UTF-8"));
  }
  return text;
}

asio::awaitable<ClientResult> run_client(std::vector<std::string> args) {
  base::out_fmt("velt-client build_id={}", kBuildId);
  const CommandLine cl = parse_command_line(args);
  auto text = read_config_text(cl.config_path);
  if (!text.ok()) co_return base::err(AppError(std::move(text).error()));
  if (cl.check) co_return run_config_check(cl.config_path, text.value());
  co_return co_await run_startup(std::move(text).value());
}

}  // namespace velt::client
