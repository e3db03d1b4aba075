// Opening a UDP socket: the open, then the platform's report settings.

#include "velt/platform/udp_socket.hpp"

namespace velt::platform {

void open_udp_socket(asio::ip::udp::socket& socket, const asio::ip::udp& protocol, std::error_code& ec) {
  socket.open(protocol, ec);
  if (ec) return;
  ec = ignore_udp_unreachable_reports(static_cast<NativeSocket>(socket.native_handle()));
  if (!ec) return;
  std::error_code ignored;
  socket.close(ignored);
}

}  // namespace velt::platform
