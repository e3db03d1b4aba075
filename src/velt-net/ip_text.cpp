/*
 * Converts between address text and bytes in both directions, without asking the system. The
 * parsers cut the text into parts, check each part against its range and return nothing at the
 * first one that does not fit, so no half-read address gets out. IPv6 text goes through 16-bit
 * groups both ways, which is where "::" is expanded and chosen. The socket address parser strips
 * brackets, scope and port, then hands the rest to the plain address parsers.
 */
#include "velt/net/ip_text.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "velt/base/big_endian.hpp"
#include "velt/base/bytes.hpp"

namespace velt::net {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only; leading zeros allowed; nothing when empty or above max.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v at or below max before the next multiplication, so with
    // the limits used here (at most 32 bits) the 64-bit value cannot wrap however long the text
    // is.
    if (v > max) return std::nullopt;
  }
  return v;
}

// Keeps empty parts, so "1..2" gives "1", "" and "2", and empty text gives one empty part; the
// callers rely on this to refuse doubled or trailing separators. The parts are views into `s` and
// live only as long as its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::optional<Ipv4Octets> parse_dotted(std::string_view text) {
  const auto parts = split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  Ipv4Octets out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto part = parts[i];
    // One to three digits; a leading zero only in "0" itself.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) {
      return std::nullopt;
    }
    const auto v = parse_decimal(part, 255);
    if (!v) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*v);
  }
  return out;
}

// One part of a numeric IPv4 name as C reads an unsigned number: "0x" and
// hex digits, "0" and octal digits, or decimal digits. Nothing past 32 bits.
std::optional<std::uint32_t> numeric_name_part(std::string_view part) {
  if (part.empty() || part.front() < '0' || part.front() > '9') return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
    // "0x" alone is the number 0 followed by an "x": not a number.
    if (part.empty()) return std::nullopt;
  } else if (part[0] == '0') {
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int v = base::hex_digit(c);
    if (v < 0) return std::nullopt;
    const auto digit = static_cast<unsigned>(v);
    // hex_digit also accepts letters, so the radix check is what stops "1a" as decimal and "08" as
    // octal.
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Reads one to four parts. For "127.1" the first part goes to the top byte, the last may fill the
// remaining 24 bits, and the value 0x7f000001 comes out as 127.0.0.1.
std::optional<Ipv4Octets> parse_numeric_name(std::string_view text) {
  std::array<std::uint32_t, 4> parts{};
  std::size_t count = 0;
  for (;;) {
    const auto dot = text.find('.');
    // Stops a fifth part before it is written past the array. This also refuses "1.2.3.4.", whose
    // last dot leaves an empty fifth part.
    if (count == parts.size()) return std::nullopt;
    auto part = numeric_name_part(text.substr(0, dot));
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
  // A single part may use all 32 bits and was already limited to them; testing last_bits first
  // avoids a shift by 32, which is undefined. With three parts the last has 16 bits, so
  // "1.2.65536" is refused.
  if (last_bits < 32 && last >= (std::uint32_t{1} << last_bits)) return std::nullopt;
  value |= last;
  return Ipv4Octets{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                    static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// Groups of an IPv6 address written without "::"; the last may be a dotted
// IPv4 address when `allow_v4_tail` is set.
bool parse_groups(std::string_view s, bool allow_v4_tail, std::vector<std::uint16_t>& out) {
  // An empty side of "::" has no groups, which is valid. Wholly empty text also passes here, but
  // parse_ipv6 then refuses it for not having eight groups.
  if (s.empty()) return true;
  const auto parts = split(s, ':');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto part = parts[i];
    if (i + 1 == parts.size() && allow_v4_tail && part.find('.') != std::string_view::npos) {
      const auto v4 = parse_dotted(part);
      if (!v4) return false;
      out.push_back(base::load_u16_be(v4->data()));
      out.push_back(base::load_u16_be(v4->data() + 2));
      continue;
    }
    // An empty part means a stray colon, as in "1:" or ":::". The limit of four digits keeps v
    // within 16 bits.
    if (part.empty() || part.size() > 4) return false;
    unsigned v = 0;
    for (char c : part) {
      const int h = base::hex_digit(c);
      if (h < 0) return false;
      v = v << 4 | static_cast<unsigned>(h);
    }
    out.push_back(static_cast<std::uint16_t>(v));
  }
  return true;
}

}  // namespace

std::optional<Ipv4Octets> parse_ipv4(std::string_view text, Ipv4Text form) {
  switch (form) {
    case Ipv4Text::Dotted: return parse_dotted(text);
    case Ipv4Text::NumericName: return parse_numeric_name(text);
  }
  return std::nullopt;
}

std::optional<Ipv6Octets> parse_ipv6(std::string_view text) {
  std::vector<std::uint16_t> head, tail;
  const auto gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_groups(text, true, head) || head.size() != 8) return std::nullopt;
  } else {
    const auto before = text.substr(0, gap);
    const auto after = text.substr(gap + 2);
    // With two gaps nobody could tell how many zero groups each one stands for.
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    // Only the side after the gap may end in dotted IPv4, because that form is valid only at the
    // very end of the address.
    if (!parse_groups(before, false, head) || !parse_groups(after, true, tail)) {
      return std::nullopt;
    }
    // "::" stands for at least one group.
    if (head.size() + tail.size() > 7) return std::nullopt;
  }
  // The head fills from the left and the tail from the right, leaving the gap as zeros: "fe80::1"
  // sets g[0] to 0xfe80 and g[7] to 1.
  std::array<std::uint16_t, 8> g{};
  for (std::size_t i = 0; i < head.size(); ++i) g[i] = head[i];
  for (std::size_t i = 0; i < tail.size(); ++i) g[8 - tail.size() + i] = tail[i];
  Ipv6Octets out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(g[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(g[i] & 0xff);
  }
  return out;
}

std::optional<IpAddr> parse_ip_addr(std::string_view text) {
  IpAddr ip;
  if (const auto v4 = parse_ipv4(text)) {
    std::copy(v4->begin(), v4->end(), ip.bytes.begin());
    return ip;
  }
  const auto v6 = parse_ipv6(text);
  if (!v6) return std::nullopt;
  ip.family = IpAddr::Family::V6;
  ip.bytes = *v6;
  return ip;
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  SocketAddr addr;
  std::string_view port_text;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto inner = text.substr(1, close - 1);
    if (const auto pct = inner.find('%'); pct != std::string_view::npos) {
      // The scope must be a number that fits 32 bits; an interface name such as "%eth0" or a bare
      // "%" fails the whole parse.
      const auto scope = parse_decimal(inner.substr(pct + 1), 0xFFFFFFFFu);
      if (!scope) return std::nullopt;
      addr.scope_id = static_cast<std::uint32_t>(*scope);
      inner = inner.substr(0, pct);
    }
    const auto ip = parse_ipv6(inner);
    if (!ip) return std::nullopt;
    addr.ip.family = IpAddr::Family::V6;
    addr.ip.bytes = *ip;
    const auto rest = text.substr(close + 1);
    if (rest.empty() || rest[0] != ':') return std::nullopt;
    port_text = rest.substr(1);
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto ip = parse_ipv4(text.substr(0, colon));
    if (!ip) return std::nullopt;
    std::copy(ip->begin(), ip->end(), addr.ip.bytes.begin());
    port_text = text.substr(colon + 1);
  }
  // Port 0 and leading zeros pass ("0080" is 80); an empty port does not.
  const auto port = parse_decimal(port_text, 65535);
  if (!port) return std::nullopt;
  addr.port = static_cast<std::uint16_t>(*port);
  return addr;
}

std::string format_ipv4(const Ipv4Octets& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

std::string format_ipv6(const Ipv6Octets& a, Ipv6Tail tail) {
  std::array<std::uint16_t, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = base::load_u16_be(a.data() + 2 * i);
  // The first longest run of two or more zero groups is written as "::".
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0". The start value 8 matches no index, so the loop below
  // then writes all eight groups.
  if (best_len < 2) best_start = 8;
  const bool mapped = best_start == 0 && best_len == 5 && g[5] == 0xffff;
  // Zero groups 0 to 5 and a non-zero group 6 (so "::1" and "::" stay as
  // they are).
  const bool compatible = best_start == 0 && best_len == 6;
  if (mapped || (compatible && tail == Ipv6Tail::MappedAndCompatible)) {
    return fmt::format("::{}{}.{}.{}.{}", mapped ? "ffff:" : "", a[12], a[13], a[14], a[15]);
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i takes the last step of the run. In 2001:db8::1 the run starts at 2 with
      // length 5, so i becomes 6 here and 7 next.
      i += best_len - 1;
      continue;
    }
    // No colon is added straight after "::", which already ends in one.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace velt::net
