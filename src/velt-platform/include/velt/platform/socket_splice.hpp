#pragma once
// A path between two TCP sockets inside the system: bytes taken from one
// socket go into the path and from there to another socket without being
// copied through this process. Where the platform has no such path none is
// made, and the caller copies instead.

#include <cstddef>
#include <optional>
#include <system_error>

#include <asio/ip/tcp.hpp>

namespace velt::platform {

class SocketSplice {
 public:
  // What one step moved: `bytes`, or `error` (asio::error::would_block when
  // the socket had nothing to give or no room to take, and nothing moved).
  struct Moved {
    std::size_t bytes = 0;
    std::error_code error;
  };

  // A path, or none where the platform has none or the system has no room
  // for another one now.
  static std::optional<SocketSplice> open();

  SocketSplice(SocketSplice&& o) noexcept;
  SocketSplice& operator=(SocketSplice&& o) noexcept;
  SocketSplice(const SocketSplice&) = delete;
  SocketSplice& operator=(const SocketSplice&) = delete;
  ~SocketSplice();

  // Both sockets must be in non-blocking mode (native_non_blocking).
  // Takes up to `max` bytes that `from` has received into the path. No bytes
  // and no error: `from`'s input has ended.
  Moved take_from(asio::ip::tcp::socket& from, std::size_t max);
  // Sends what the path holds to `to`, as much as `to` takes now.
  Moved give_to(asio::ip::tcp::socket& to);
  // Bytes taken and not yet given.
  std::size_t held() const { return held_; }

 private:
  SocketSplice(int read_end, int write_end) : read_end_(read_end), write_end_(write_end) {}
  void close_ends();

  int read_end_ = -1;   // the path's two ends, where the platform has them
  int write_end_ = -1;
  std::size_t held_ = 0;
};

}  // namespace velt::platform
