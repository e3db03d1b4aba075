/*
 * Turns IPv4 and IPv6 text into octets in network order and back. Both parsers leave the grammar
 * to inet_pton and give nullopt for what it refuses; the IPv6 formatter builds its text from eight
 * 16-bit groups.
 */
#include "velt/base/target_addr.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

namespace velt::base {

std::optional<Ipv4Octets> parse_ipv4(std::string_view text) {
  // inet_pton wants a terminated string; anything longer than
  // "255.255.255.255" cannot be an address.
  if (text.size() > 15) return std::nullopt;
  const std::string s(text);
  Ipv4Octets out{};
  if (inet_pton(AF_INET, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<Ipv6Octets> parse_ipv6(std::string_view text) {
  // Six full groups and a dotted IPv4 tail, the longest form, take 45 characters.
  if (text.size() > 45) return std::nullopt;
  const std::string s(text);
  Ipv6Octets out{};
  if (inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::string format_ipv4(const Ipv4Octets& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

std::string format_ipv6(const Ipv6Octets& a) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xffff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal zero runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  // A lone zero group is written as 0, not shortened.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace velt::base
