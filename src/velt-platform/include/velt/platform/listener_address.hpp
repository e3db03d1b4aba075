#pragma once
// How a socket the program listens on shares its local address, with a
// backend per platform. No listener may take a port that another socket
// already listens on.
//
// Linux: SO_REUSEADDR on TCP listeners (the kernel still refuses a port with
// a live listener) and nothing on UDP sockets (there it would let two sockets
// share the port); a restarted program binds its port at once even while
// connections of the previous run wait out their close. Windows:
// SO_EXCLUSIVEADDRUSE on both, since SO_REUSEADDR there lets a bind take over
// a busy port. The price: while a connection that the previous run's listener
// accepted is still active (its peer has not closed it yet), binding the
// port is refused with WSAEADDRINUSE until it ends.

#include <system_error>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace velt::platform {

// Call between open and bind.
void set_listener_address_use(asio::ip::tcp::acceptor& listener, std::error_code& ec);
void set_listener_address_use(asio::ip::udp::socket& socket, std::error_code& ec);

}  // namespace velt::platform
