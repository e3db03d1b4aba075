#pragma once
// How every UDP socket of the program is opened, with a backend per
// platform for what differs.
//
// Windows reports an ICMP port-unreachable (or time-exceeded) message that an
// earlier send drew as an error of the socket's next receive (WSAECONNRESET,
// WSAENETRESET), where Linux leaves an unconnected socket alone; a flow or
// association reading that socket would end on Windows and run on at Linux.
// The Windows backend turns both reports off (SIO_UDP_CONNRESET and
// SIO_UDP_NETRESET set to FALSE) on every UDP socket, where the system knows
// the codes; the Linux backend has nothing to turn off.

#include <system_error>

#include <asio/ip/udp.hpp>

#include "velt/platform/direct_socket.hpp"

namespace velt::platform {

// Opens `socket` for `protocol` and turns the reports off; on failure the
// socket is left closed and `ec` says why.
void open_udp_socket(asio::ip::udp::socket& socket, const asio::ip::udp& protocol, std::error_code& ec);

// Turns the reports off on a UDP socket made with the system's own call.
std::error_code ignore_udp_unreachable_reports(NativeSocket socket);

}  // namespace velt::platform
