#pragma once
// The local endpoint that the control channel listens on, behind one
// interface: a named pipe on Windows, a Unix domain socket on Linux. Both
// carry the same byte stream (length-prefixed JSON messages) and admit local
// clients only; on Linux the socket file has mode 0600 and only peers with
// the process's own user id, or root, are served.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "velt/base/io_error.hpp"
#include "velt/base/result.hpp"

namespace velt::platform {

// One connected client.
class ControlStream {
 public:
  virtual ~ControlStream() = default;
  // Reads exactly `buf.size()` bytes; an end of stream before that is an
  // error.
  virtual asio::awaitable<std::error_code> read_exact(std::span<std::uint8_t> buf) = 0;
  virtual asio::awaitable<std::error_code> write_all(std::span<const std::uint8_t> buf) = 0;
};

class ControlEndpoint {
 public:
  virtual ~ControlEndpoint() = default;
  // Makes a server instance ready for the next client: a new pipe instance
  // on Windows; on Linux the listening socket, made on the first call (and
  // again after a failed wait) and kept otherwise. On Linux a socket file
  // already at the place is replaced only when nothing answers on it; while
  // another endpoint listens there this fails with "address in use". An
  // endpoint removes only the socket file it made itself.
  virtual base::Result<void, base::IoError> create_instance() = 0;
  // Waits for a client on the ready instance and hands it over. A failure
  // closes the instance; the next `create_instance` makes a new one.
  virtual asio::awaitable<base::Result<std::unique_ptr<ControlStream>, base::IoError>> wait_for_client() = 0;
  // Removes the socket file this endpoint made, while it is still the one
  // it made (Linux; a pipe goes with its handles). Callable from any
  // thread, for the exits that end the process without unwinding it.
  virtual void remove_own_file() {}
};

// An endpoint at `location` (a pipe name on Windows, a socket path on
// Linux). Nothing is created before the first `create_instance`.
std::unique_ptr<ControlEndpoint> make_control_endpoint(const asio::any_io_executor& ex, std::string location);

// Where the endpoint is when nothing else is said.
// Windows: the pipe \\.\pipe\tidewater-ctl.
// Linux: $VELT_CONTROL_SOCKET when set; otherwise, for root (with a
// writable /run), /run/velt-client/control.sock; for other users
// $XDG_RUNTIME_DIR/velt-client/control.sock, or /tmp/velt-client-UID/control.sock
// without a runtime directory. A missing last directory is created with
// mode 0700.
std::string default_control_endpoint();

// Where this process serves the endpoint: default_control_endpoint(), except
// on Linux when that is the fallback under /tmp and its directory (made
// first if missing) is not this user's own with mode 0700, as when another
// user made it first. Then one line says so ("warn: control socket directory
// /tmp/velt-client-UID is not private to this user (owner uid U, mode M);
// using DIR") and the socket goes into a fresh directory DIR =
// /tmp/velt-client-UID.XXXXXX (mode 0700), where velt-ctl looks next.
std::string serving_control_endpoint();

}  // namespace velt::platform
