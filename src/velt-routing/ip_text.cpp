#include "velt/routing/ip_text.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <fmt/format.h>

#include <asio/ip/address_v6.hpp>

#include "velt/base/bytes.hpp"

namespace velt::routing {

namespace {

// inet_pton wants a terminated string; texts longer than the longest
// address form are refused before copying, and so are texts with a NUL,
// which inet_pton would take as their end.
template <int Family, std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_with(std::string_view text, std::size_t max_len) {
  if (text.size() > max_len || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  std::array<std::uint8_t, N> out{};
  if (inet_pton(Family, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Ipv4Octets> parse_ipv4(std::string_view text) {
  return parse_with<AF_INET, 4>(text, 15);  // "255.255.255.255"
}

std::optional<Ipv6Octets> parse_ipv6(std::string_view text) {
  return parse_with<AF_INET6, 16>(text, 45);
}

namespace {

// One part of a numeric IPv4 name as C reads an unsigned number: "0x" and
// hex digits, "0" and octal digits, or decimal digits. Nothing past 32 bits.
std::optional<std::uint32_t> legacy_part(std::string_view part) {
  if (part.empty() || part.front() < '0' || part.front() > '9') return std::nullopt;
  unsigned base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    // "0x" alone is the number 0 followed by an "x": not a number.
    if (part.empty()) return std::nullopt;
  } else if (part[0] == '0') {
    base = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int v = velt::base::hex_digit(c);  // `base` is the radix here
    if (v < 0) return std::nullopt;
    const auto digit = static_cast<unsigned>(v);
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<Ipv4Octets> parse_ipv4_numeric_name(std::string_view text) {
  std::array<std::uint32_t, 4> parts{};
  std::size_t count = 0;
  for (;;) {
    const auto dot = text.find('.');
    if (count == parts.size()) return std::nullopt;
    auto part = legacy_part(text.substr(0, dot));
    if (!part) return std::nullopt;
    parts[count++] = *part;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // Every part but the last is one byte; the last fills the bytes left.
  std::uint32_t value = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 0xff) return std::nullopt;
    value |= parts[i] << (24 - 8 * i);
  }
  const std::uint32_t last = parts[count - 1];
  const unsigned last_bits = 32 - 8 * static_cast<unsigned>(count - 1);
  if (last_bits < 32 && last >= (std::uint32_t{1} << last_bits)) return std::nullopt;
  value |= last;
  return Ipv4Octets{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                    static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::string format_ipv4(const Ipv4Octets& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

std::string format_ipv6(const Ipv6Octets& a) { return asio::ip::address_v6(a).to_string(); }

}  // namespace velt::routing
