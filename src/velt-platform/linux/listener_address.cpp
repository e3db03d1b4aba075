// Linux backend of the listener address rule: SO_REUSEADDR on TCP listeners
// only.

#include "velt/platform/listener_address.hpp"

namespace velt::platform {

void set_listener_address_use(asio::ip::tcp::acceptor& listener, std::error_code& ec) {
  listener.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
}

void set_listener_address_use(asio::ip::udp::socket& socket, std::error_code& ec) {
  // Nothing to set: a UDP socket left alone owns its port alone.
  (void)socket;
  ec.clear();
}

}  // namespace velt::platform
