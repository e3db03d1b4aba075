#pragma once
// How a socket the program listens on shares its local address, with a
// backend per platform. No listener may take a port that another socket
// already listens on, and a restarted program binds its port at once even
// while connections of the previous run wait out their close.
//
// Linux: SO_REUSEADDR on TCP listeners (the kernel still refuses a port with
// a live listener) and nothing on UDP sockets (there it would let two sockets
// share the port). Windows: SO_EXCLUSIVEADDRUSE on both, since SO_REUSEADDR
// there lets a bind take over a busy port.

#include <system_error>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace velt::platform {

// Call between open and bind.
void set_listener_address_use(asio::ip::tcp::acceptor& listener, std::error_code& ec);
void set_listener_address_use(asio::ip::udp::socket& socket, std::error_code& ec);

}  // namespace velt::platform
