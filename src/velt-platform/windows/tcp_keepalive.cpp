// Windows backend of the keep-alive timing: SIO_KEEPALIVE_VALS, in
// milliseconds, keep-alive on.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>

#include "velt/platform/tcp_keepalive.hpp"

namespace velt::platform {

// Both times go to the system in one call on the native socket; false means it refused them.
bool set_tcp_keepalive_timing(asio::ip::tcp::socket& socket, std::chrono::milliseconds idle,
                              std::chrono::milliseconds interval) {
  tcp_keepalive vals{};
  vals.onoff = 1;
  // The field is a 32-bit count of milliseconds, so an idle time of 30 seconds goes in as 30000.
  vals.keepalivetime = static_cast<ULONG>(idle.count());
  vals.keepaliveinterval = static_cast<ULONG>(interval.count());
  DWORD returned = 0;
  return WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned, nullptr,
                  nullptr) == 0;
}

}  // namespace velt::platform
