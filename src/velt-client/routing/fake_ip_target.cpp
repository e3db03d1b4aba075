#include "velt/client/routing/fake_ip_target.hpp"

#include "velt/net/target_name.hpp"

#include <string>
#include <utility>

namespace velt::client {

std::optional<net::TargetAddr> restore_fake_ip_target(const net::TargetAddr& target, const dns::FakeIpPool& pool) {
  if (target.kind != net::TargetAddr::Kind::Ipv4) return target;
  const auto& o = target.octets;
  if (o[0] != 198 || (o[1] != 18 && o[1] != 19)) return target;
  auto name = pool.lookup(asio::ip::address_v4({o[0], o[1], o[2], o[3]}));
  if (!name) return std::nullopt;
  // The name came from a DNS question, which may hold any byte.
  return net::screen_target_name(net::TargetAddr::from_domain(std::move(*name)));
}

}  // namespace velt::client
