// Helpers shared by both command vocabularies.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velt/platform/system_commands.hpp"

namespace velt::platform {

std::string dotted_mask(std::uint8_t prefix_len) {
  if (prefix_len == 0) return "0.0.0.0";
  // A shift by 32 would be undefined, so 32 and above take the full mask; 20 gives ~0x00000FFF,
  // which is 255.255.240.0.
  const std::uint32_t bits = prefix_len >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix_len);
  return asio::ip::address_v4(bits).to_string();
}

// Accepts exactly four decimal octets from 0 to 255, with no spaces, sign or trailing text.
std::optional<asio::ip::address_v4> parse_dotted_ipv4(std::string_view text) {
  std::uint32_t value = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 4) ++pos;
    const std::size_t len = pos - start;
    // The scan takes up to four digits, so "1234" is refused here for its length.
    if (len == 0 || len > 3) return std::nullopt;
    // No leading zeros: "010" is not an octet.
    if (len > 1 && text[start] == '0') return std::nullopt;
    unsigned octet = 0;
    std::from_chars(text.data() + start, text.data() + pos, octet);
    if (octet > 255) return std::nullopt;
    value = (value << 8) | octet;
  }
  if (pos != text.size()) return std::nullopt;
  return asio::ip::address_v4(value);
}

}  // namespace velt::platform
