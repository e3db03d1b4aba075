// Windows backend of the socket path: the system has none, so no path is
// ever made and every caller copies.

#include "velt/platform/socket_splice.hpp"

namespace velt::platform {

std::optional<SocketSplice> SocketSplice::open() { return std::nullopt; }

void SocketSplice::close_ends() {}

SocketSplice::Moved SocketSplice::take_from(asio::ip::tcp::socket&, std::size_t) {
  return {0, std::make_error_code(std::errc::operation_not_supported)};
}

SocketSplice::Moved SocketSplice::give_to(asio::ip::tcp::socket&) {
  return {0, std::make_error_code(std::errc::operation_not_supported)};
}

}  // namespace velt::platform
