// Windows backend of the listener address rule: SO_EXCLUSIVEADDRUSE, so that
// no other socket can bind the same port while ours is open.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>

#include "velt/platform/listener_address.hpp"

namespace velt::platform {
namespace {

void set_exclusive(SOCKET s, std::error_code& ec) {
  const BOOL on = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    ec = std::error_code(WSAGetLastError(), std::system_category());
    return;
  }
  ec.clear();
}

}  // namespace

void set_listener_address_use(asio::ip::tcp::acceptor& listener, std::error_code& ec) {
  set_exclusive(listener.native_handle(), ec);
}

void set_listener_address_use(asio::ip::udp::socket& socket, std::error_code& ec) {
  set_exclusive(socket.native_handle(), ec);
}

}  // namespace velt::platform
