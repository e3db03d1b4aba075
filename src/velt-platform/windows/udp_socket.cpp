// Windows backend of the UDP socket settings: SIO_UDP_CONNRESET and
// SIO_UDP_NETRESET set to FALSE, so that an ICMP port-unreachable or
// time-exceeded message drawn by a send does not fail the next receive.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>

#include "velt/platform/udp_socket.hpp"

namespace velt::platform {
namespace {

// The two vendor control codes (input: a BOOL; FALSE turns the report off).
constexpr DWORD kUdpConnReset = _WSAIOW(IOC_VENDOR, 12);
constexpr DWORD kUdpNetReset = _WSAIOW(IOC_VENDOR, 15);

}  // namespace

std::error_code ignore_udp_unreachable_reports(NativeSocket socket) {
  for (const DWORD code : {kUdpConnReset, kUdpNetReset}) {
    BOOL report = FALSE;
    DWORD returned = 0;
    if (::WSAIoctl(static_cast<SOCKET>(socket), code, &report, sizeof report, nullptr, 0, &returned, nullptr,
                   nullptr) == SOCKET_ERROR) {
      const int error = ::WSAGetLastError();
      // A system that does not know the control code has no such report
      // to turn off: the socket serves as it is.
      if (error == WSAEOPNOTSUPP || error == WSAEINVAL) continue;
      return std::error_code(error, std::system_category());
    }
  }
  return {};
}

}  // namespace velt::platform
