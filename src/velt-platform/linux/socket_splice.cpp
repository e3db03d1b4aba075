// Linux backend of the socket path: a pipe, filled from one socket and
// drained into the other with splice(2), so that the bytes stay in the
// kernel's pages.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <asio/error.hpp>

#include "velt/platform/socket_splice.hpp"

namespace velt::platform {

namespace {

SocketSplice::Moved step_result(ssize_t n) {
  if (n >= 0) return {static_cast<std::size_t>(n), {}};
  const int e = errno;
  // In the sockets' own error category, as their operations report them.
  return {0, std::error_code(e, asio::error::get_system_category())};
}

}  // namespace

std::optional<SocketSplice> SocketSplice::open() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  return SocketSplice(ends[0], ends[1]);
}

void SocketSplice::close_ends() {
  if (read_end_ >= 0) ::close(read_end_);
  if (write_end_ >= 0) ::close(write_end_);
  read_end_ = write_end_ = -1;
}

SocketSplice::Moved SocketSplice::take_from(asio::ip::tcp::socket& from, std::size_t max) {
  Moved m = step_result(::splice(from.native_handle(), nullptr, write_end_, nullptr, max,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK));
  held_ += m.bytes;
  return m;
}

SocketSplice::Moved SocketSplice::give_to(asio::ip::tcp::socket& to) {
  Moved m = step_result(::splice(read_end_, nullptr, to.native_handle(), nullptr, held_,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK));
  held_ -= m.bytes;
  return m;
}

}  // namespace velt::platform
