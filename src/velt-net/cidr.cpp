#include "velt/net/cidr.hpp"

#include <algorithm>

#include "velt/net/ip_text.hpp"

namespace velt::net {

namespace {

// An unsigned 8-bit decimal: digits only, one optional leading "+".
std::optional<unsigned> parse_u8(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // v is at most 255 here, so this reaches at most 2559 and cannot overflow, however many digits
    // follow.
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return std::nullopt;
  }
  return v;
}

template <std::size_t N>
void clear_host_bits(Ipv6Octets& a, unsigned prefix) {
  for (std::size_t i = 0; i < N; ++i) {
    const unsigned start = static_cast<unsigned>(i * 8);
    if (prefix >= start + 8) continue;
    const unsigned keep = prefix > start ? prefix - start : 0;
    a[i] &= static_cast<std::uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
  }
}

bool prefix_equal(const std::uint8_t* a, const std::uint8_t* b, unsigned prefix) {
  const unsigned whole = prefix / 8;
  if (!std::equal(a, a + whole, b)) return false;
  const unsigned rest = prefix % 8;
  // Without this return, a /32 would go on to read index 4 of a four-byte IPv4 address.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

std::string Cidr::address_text() const {
  if (family == IpAddr::Family::V4) return format_ipv4({address[0], address[1], address[2], address[3]});
  return format_ipv6(address);
}

bool Cidr::contains(const Ipv4Octets& a) const {
  return family == IpAddr::Family::V4 && prefix_equal(address.data(), a.data(), prefix);
}

bool Cidr::contains(const Ipv6Octets& a) const {
  return family == IpAddr::Family::V6 && prefix_equal(address.data(), a.data(), prefix);
}

std::optional<Cidr> parse_cidr(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addr = text.substr(0, slash);
  Cidr entry;
  unsigned max_prefix = 0;
  if (const auto v4 = parse_ipv4(addr)) {
    entry.family = IpAddr::Family::V4;
    std::copy(v4->begin(), v4->end(), entry.address.begin());
    max_prefix = 32;
  } else if (const auto v6 = parse_ipv6(addr)) {
    entry.family = IpAddr::Family::V6;
    entry.address = *v6;
    max_prefix = 128;
  } else {
    return std::nullopt;
  }
  // A second slash lands in this text and is refused as a non-digit.
  const auto prefix = parse_u8(text.substr(slash + 1));
  if (!prefix || *prefix > max_prefix) return std::nullopt;
  entry.prefix = static_cast<std::uint8_t>(*prefix);
  if (entry.family == IpAddr::Family::V4) {
    clear_host_bits<4>(entry.address, entry.prefix);
  } else {
    clear_host_bits<16>(entry.address, entry.prefix);
  }
  return entry;
}

}  // namespace velt::net
