// Linux backend of the UDP socket settings: an unconnected socket never
// reports ICMP errors unless asked to (IP_RECVERR), so there is nothing to
// turn off.

#include "velt/platform/udp_socket.hpp"

namespace velt::platform {

std::error_code ignore_udp_unreachable_reports(NativeSocket) { return {}; }

}  // namespace velt::platform
