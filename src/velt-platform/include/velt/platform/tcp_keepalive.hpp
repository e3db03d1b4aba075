#pragma once
// Keep-alive timing of a TCP socket, with a backend per platform.

#include <chrono>

#include <asio/ip/tcp.hpp>

namespace velt::platform {

// Sets the idle time before the first keep-alive probe and the time between
// probes on a socket whose keep-alive is already on. An interval of 0 leaves
// the system's interval where the system takes no 0. False when the system
// refused the setting (the socket is unchanged then, or only partly set).
bool set_tcp_keepalive_timing(asio::ip::tcp::socket& socket, std::chrono::milliseconds idle,
                              std::chrono::milliseconds interval);

}  // namespace velt::platform
