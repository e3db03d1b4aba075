/*
 * Screens a requested name in a fixed order: control characters first, then the numeric IPv4
 * forms, so "0x7f.1" becomes the address 127.0.0.1.
 */
#include "velt/net/target_name.hpp"

#include "velt/net/ip_text.hpp"

namespace velt::net {

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::optional<TargetAddr> screen_target_name(const TargetAddr& target) {
  if (target.kind != TargetAddr::Kind::Domain) return target;
  if (has_control_character(target.domain)) return std::nullopt;
  if (auto v4 = parse_ipv4(target.domain, Ipv4Text::NumericName)) return TargetAddr::ipv4(*v4);
  return target;
}

}  // namespace velt::net
