/*
 * Parses and prints IP addresses and socket addresses without any name lookup. Addresses are held
 * as bytes in network order, with IPv4 in the first four. The parsers build on each other: a
 * socket address is cut into host and port, the host goes to the IPv4 or IPv6 parser, and the IPv6
 * parser calls the IPv4 one for a dotted tail. Any malformed part makes the whole result empty.
 */
#include "velt/client/socket_addr.hpp"

#include <vector>

#include <fmt/format.h>

#include "velt/base/bytes.hpp"

namespace velt::client {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }


// Decimal digits only; leading zeros allowed; nothing when empty or above max.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `v` never exceeds `max` before the next multiplication. With
    // the limits used here, at most 0xFFFFFFFF, the 64-bit sum cannot overflow however long the
    // text is.
    if (v > max) return std::nullopt;
  }
  return v;
}

// Empty parts are kept, which lets callers reject them: "1..2" gives "1", "" and "2", and an empty
// text gives one empty part. The parts point into `s` and must not outlive it.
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

// Groups of an IPv6 address written without "::"; the last may be a dotted
// IPv4 address when `allow_v4_tail` is set.
bool parse_groups(std::string_view s, bool allow_v4_tail, std::vector<std::uint16_t>& out) {
  // No groups is a success here because either side of "::" may be empty. A wholly empty address
  // still fails, on the count of 8 in parse_ipv6_addr().
  if (s.empty()) return true;
  const auto parts = split(s, ':');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto part = parts[i];
    if (i + 1 == parts.size() && allow_v4_tail && part.find('.') != std::string_view::npos) {
      const auto v4 = parse_ipv4_addr(part);
      if (!v4) return false;
      out.push_back(static_cast<std::uint16_t>(v4->bytes[0] << 8 | v4->bytes[1]));
      out.push_back(static_cast<std::uint16_t>(v4->bytes[2] << 8 | v4->bytes[3]));
      continue;
    }
    // The empty test rejects stray colons, as in "1:::2", where the text after the gap is ":2".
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

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddr ip;
  ip.family = Family::V4;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

bool IpAddr::is_loopback() const {
  if (family == Family::V4) return bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::string IpAddr::to_string() const {
  if (family == Family::V4) {
    return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  }
  std::array<std::uint16_t, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) {
    g[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  }
  // The first longest run of two or more zero groups is written as "::".
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly greater, so the first of two equal runs wins. For 1:0:0:2:0:0:0:3 the run at 4 with
    // length 3 replaces the one at 1, giving "1:0:0:2::3".
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0"; a start of 8 is never reached by the loop below.
  if (best_len < 2) best_start = 8;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Stops on the run's last group, since the loop's own increment steps past it.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::string SocketAddr::to_string() const {
  if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), port);
  // The scope is written as a number, the only form parse_socket_addr() accepts: "[fe80::1%3]:80".
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip.to_string(), scope_id, port);
  return fmt::format("[{}]:{}", ip.to_string(), port);
}

std::optional<IpAddr> parse_ipv4_addr(std::string_view text) {
  const auto parts = split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  IpAddr ip;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto part = parts[i];
    // One to three digits; a leading zero only in "0" itself.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) {
      return std::nullopt;
    }
    const auto v = parse_decimal(part, 255);
    if (!v) return std::nullopt;
    ip.bytes[i] = static_cast<std::uint8_t>(*v);
  }
  return ip;
}

// Collects the groups before "::" in `head` and those after it in `tail`. Without a gap, all eight
// groups must be present in `head`.
std::optional<IpAddr> parse_ipv6_addr(std::string_view text) {
  std::vector<std::uint16_t> head, tail;
  const auto gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_groups(text, true, head) || head.size() != 8) return std::nullopt;
  } else {
    const auto before = text.substr(0, gap);
    const auto after = text.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    // A dotted tail is allowed only after the gap, because it must end the address.
    if (!parse_groups(before, false, head) || !parse_groups(after, true, tail)) {
      return std::nullopt;
    }
    // "::" stands for at least one group.
    if (head.size() + tail.size() > 7) return std::nullopt;
  }
  IpAddr ip;
  ip.family = IpAddr::Family::V6;
  std::array<std::uint16_t, 8> g{};
  for (std::size_t i = 0; i < head.size(); ++i) g[i] = head[i];
  // The tail is aligned to the end and the gap stays zero: "2001:db8::1" fills groups 0, 1 and 7.
  for (std::size_t i = 0; i < tail.size(); ++i) g[8 - tail.size() + i] = tail[i];
  for (std::size_t i = 0; i < 8; ++i) {
    ip.bytes[2 * i] = static_cast<std::uint8_t>(g[i] >> 8);
    ip.bytes[2 * i + 1] = static_cast<std::uint8_t>(g[i] & 0xff);
  }
  return ip;
}

std::optional<IpAddr> parse_ip_addr(std::string_view text) {
  if (auto v4 = parse_ipv4_addr(text)) return v4;
  return parse_ipv6_addr(text);
}

// IPv6 must be in brackets and IPv4 must not be. The port is required; 0 is accepted, and so are
// leading zeros.
std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  SocketAddr addr;
  std::string_view port_text;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto inner = text.substr(1, close - 1);
    if (const auto pct = inner.find('%'); pct != std::string_view::npos) {
      // Interface names such as "%eth0" are rejected, as is an empty scope after "%".
      const auto scope = parse_decimal(inner.substr(pct + 1), 0xFFFFFFFFu);
      if (!scope) return std::nullopt;
      addr.scope_id = static_cast<std::uint32_t>(*scope);
      inner = inner.substr(0, pct);
    }
    const auto ip = parse_ipv6_addr(inner);
    if (!ip) return std::nullopt;
    addr.ip = *ip;
    const auto rest = text.substr(close + 1);
    if (rest.empty() || rest[0] != ':') return std::nullopt;
    port_text = rest.substr(1);
  } else {
    // Cutting at the first colon makes unbracketed IPv6 fail: "::1:80" leaves an empty host.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto ip = parse_ipv4_addr(text.substr(0, colon));
    if (!ip) return std::nullopt;
    addr.ip = *ip;
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_decimal(port_text, 65535);
  if (!port) return std::nullopt;
  addr.port = static_cast<std::uint16_t>(*port);
  return addr;
}

}  // namespace velt::client
