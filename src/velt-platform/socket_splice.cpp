/*
 * Hands the pipe ends and the held byte count to a new owner, leaving the source at -1, -1 and 0.
 */
#include "velt/platform/socket_splice.hpp"

#include <utility>

namespace velt::platform {

SocketSplice::SocketSplice(SocketSplice&& o) noexcept
    : read_end_(std::exchange(o.read_end_, -1)),
      write_end_(std::exchange(o.write_end_, -1)),
      held_(std::exchange(o.held_, 0)) {}

SocketSplice& SocketSplice::operator=(SocketSplice&& o) noexcept {
  if (this != &o) {
    // Must come before the descriptors are overwritten, or this object's own pipe would leak.
    close_ends();
    read_end_ = std::exchange(o.read_end_, -1);
    write_end_ = std::exchange(o.write_end_, -1);
    held_ = std::exchange(o.held_, 0);
  }
  return *this;
}

SocketSplice::~SocketSplice() { close_ends(); }

}  // namespace velt::platform
