/*
 * Screens a proxy target before use: a name with a control character is refused, a name the
 * numeric parser accepts becomes an IPv4 target, and anything else passes through unchanged.
 */
#include "velt/client/inbound/target_name.hpp"

#include "velt/routing/ip_text.hpp"

namespace velt::client {

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // UTF-8 encodes U+0080 to U+009F as C2 then 80 to 9F, so C2 85 is caught but C2 A0 passes.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::optional<veil::TargetAddr> screen_target_name(const veil::TargetAddr& target) {
  if (target.kind != veil::TargetAddr::Kind::Domain) return target;
  if (has_control_character(target.domain)) return std::nullopt;
  if (auto v4 = routing::parse_ipv4_numeric_name(target.domain)) return veil::TargetAddr::ipv4(*v4);
  return target;
}

}  // namespace velt::client
