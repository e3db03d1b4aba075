#pragma once
// The one gate for route-decision lines, and the host-and-port form used in
// route and flow lines.

#include <cstdint>
#include <string>
#include <string_view>

#include "velt/net/target_addr.hpp"

namespace velt::client {

// True when VELT_VERBOSE_ROUTES is set to anything other than exactly "0",
// "false" or "off"; a value that is not valid UTF-8 counts as not set. Read
// from the environment at every call.
bool verbose_routes_enabled();

// Direct, block and "[DEGRADED]" lines and lines beginning "warn:" always
// reach standard error; other lines only in verbose mode.
bool route_line_visible(std::string_view line);
void route_log(std::string_view line);

// "1.2.3.4:80", "name:443", "[2001:db8::1]:443"; a name with a control
// character in its escaped, quoted form: "\"a\\nb\":443".
std::string format_target(const net::TargetAddr& target, std::uint16_t port);

}  // namespace velt::client
