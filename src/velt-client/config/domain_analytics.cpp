/*
 * Turns an environment variable into a switch that is on for any valid UTF-8 value except 0, off
 * and false, the two words in any ASCII case, and off when the variable is unset.
 */
#include "velt/client/config/domain_analytics.hpp"

#include <cstdlib>

#include "velt/base/text.hpp"

namespace velt::client {

bool domain_analytics_from(std::optional<std::string_view> value) {
  if (!value || !base::is_valid_utf8(*value)) return false;
  const std::string_view v = *value;
  // Lengths are counted in characters, so a one-character value may take
  // several bytes.
  std::size_t chars = 0;
  for (unsigned char c : v) {
    if ((c & 0xC0) != 0x80) ++chars;
  }
  // The length selects the single word worth comparing. An empty value, "no" and " off" with its
  // space all reach the default and count as on.
  switch (chars) {
    case 1: return v != "0";
    case 3: return base::ascii_lowercase(v) != "off";
    case 5: return base::ascii_lowercase(v) != "false";
    default: return true;
  }
}

bool domain_analytics_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("TIDEWATER_DOMAIN_ANALYTICS");
    return domain_analytics_from(v ? std::optional<std::string_view>(v) : std::nullopt);
  }();
  return enabled;
}

}  // namespace velt::client
