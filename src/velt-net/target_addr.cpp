/*
 * Builds each kind of target and writes it for display or debugging. A factory fills only the
 * field its kind uses and leaves the other at its default; the defaulted operator== compares every
 * field, so leftovers there would make equal targets differ.
 */
#include "velt/net/target_addr.hpp"

#include <algorithm>

#include "velt/base/debug_form.hpp"
#include "velt/net/ip_text.hpp"

namespace velt::net {

TargetAddr TargetAddr::ipv4(std::array<std::uint8_t, 4> a) {
  TargetAddr t;
  t.kind = Kind::Ipv4;
  std::copy(a.begin(), a.end(), t.octets.begin());
  return t;
}

TargetAddr TargetAddr::from_domain(std::string name) {
  TargetAddr t;
  t.kind = Kind::Domain;
  t.domain = std::move(name);
  return t;
}

TargetAddr TargetAddr::ipv6(const std::array<std::uint8_t, 16>& a) {
  TargetAddr t;
  t.kind = Kind::Ipv6;
  t.octets = a;
  return t;
}

std::string TargetAddr::display() const {
  switch (kind) {
    case Kind::Ipv4: return format_ipv4({octets[0], octets[1], octets[2], octets[3]});
    case Kind::Domain: return domain;
    case Kind::Ipv6: return format_ipv6(octets);
  }
  return {};
}

std::string TargetAddr::debug() const {
  switch (kind) {
    case Kind::Ipv4: return base::debug_tuple("Ipv4", display());
    case Kind::Domain: return base::debug_tuple("Domain", base::quoted(domain));
    case Kind::Ipv6: return base::debug_tuple("Ipv6", display());
  }
  return {};
}

}  // namespace velt::net
