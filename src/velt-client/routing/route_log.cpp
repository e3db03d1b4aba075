#include "velt/client/routing/route_log.hpp"

#include "velt/net/target_name.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "velt/base/debug_form.hpp"
#include "velt/base/output.hpp"
#include "velt/base/text.hpp"

namespace velt::client {

bool verbose_routes_enabled() {
  const char* v = std::getenv("VELT_VERBOSE_ROUTES");
  if (v == nullptr) return false;
  std::string_view value(v);
  // A value that is not valid Unicode counts as not set.
  if (!base::is_valid_utf8(value)) return false;
  return value != "0" && value != "false" && value != "off";
}

bool route_line_visible(std::string_view line) {
  if (line.find("-> direct") != std::string_view::npos || line.find("-> block") != std::string_view::npos ||
      line.find("[DEGRADED]") != std::string_view::npos) {
    return true;
  }
  if (line.substr(0, 5) == "warn:") return true;
  return verbose_routes_enabled();
}

void route_log(std::string_view line) {
  if (route_line_visible(line)) base::err_line(line);
}

std::string format_target(const net::TargetAddr& target, std::uint16_t port) {
  // A name with a control character is shown in its escaped form, so that it
  // can never split or forge a line.
  if (target.kind == net::TargetAddr::Kind::Domain && net::has_control_character(target.domain)) {
    return fmt::format("{}:{}", base::quoted(target.domain), port);
  }
  if (target.kind == net::TargetAddr::Kind::Ipv6) return fmt::format("[{}]:{}", target.display(), port);
  return fmt::format("{}:{}", target.display(), port);
}

}  // namespace velt::client
