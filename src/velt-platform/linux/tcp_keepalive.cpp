// Linux backend of the keep-alive timing: TCP_KEEPIDLE and TCP_KEEPINTVL in
// whole seconds (at least 1).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "velt/platform/tcp_keepalive.hpp"

namespace velt::platform {
namespace {

int whole_seconds(std::chrono::milliseconds d) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  if (s < 1) return 1;
  if (s > 32767) return 32767;  // the kernel's upper bound
  return static_cast<int>(s);
}

}  // namespace

bool set_tcp_keepalive_timing(asio::ip::tcp::socket& socket, std::chrono::milliseconds idle,
                              std::chrono::milliseconds interval) {
  const int fd = socket.native_handle();
  const int idle_s = whole_seconds(idle);
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0) return false;
  // Linux refuses an interval of 0; its own interval stays then.
  if (interval.count() > 0) {
    const int interval_s = whole_seconds(interval);
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) != 0) return false;
  }
  return true;
}

}  // namespace velt::platform
