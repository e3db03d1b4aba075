/*
 * Turns captured datagrams into routable targets, remembers route decisions and words the drop
 * warnings. classify_tun_udp_target yields the target that lookup_cached_udp_route takes in its
 * query; that function reads the clock once and runs decide_route when the cache has no live
 * entry. The cache has no lock, so calls on one instance must not overlap. Warnings stand apart:
 * log_keyed_drop maps a reason to one of three fixed keys on the throttle it is given.
 */
#include "udp_target.hpp"

#include <fmt/format.h>

#include "velt/client/routing/fake_ip_target.hpp"
#include "velt/client/routing/route_log.hpp"
#include "velt/base/warn_throttled.hpp"

namespace velt::client {

net::TargetAddr ipv4_target(const asio::ip::address_v4& address) {
  return net::TargetAddr::ipv4(address.to_bytes());
}

std::optional<UdpTarget> classify_tun_udp_target(const tun::TunUdpDatagram& datagram, const dns::FakeIpPool& pool,
                                                 std::uint16_t flow_source_port) {
  if (datagram.source.port() != flow_source_port) return std::nullopt;
  const auto dst = datagram.destination.address();
  if (!dst.is_v4() || game::is_local_discovery_destination(datagram.destination)) return std::nullopt;
  const auto v4 = dst.to_v4();
  const std::uint16_t port = datagram.destination.port();
  // app_dst keeps the fake address even when the target below becomes a name, because the
  // application expects replies from the address it sent to.
  UdpTarget out{{}, port, datagram.destination};
  if (is_fake_ip_address(v4)) {
    auto restored = restore_fake_ip_target(ipv4_target(v4), pool);
    // A fake address without a known name is skipped rather than used as a literal address, since
    // it stands for nothing outside the pool.
    if (!restored) return std::nullopt;
    out.target = std::move(*restored);
    return out;
  }
  if (v4.to_bytes()[0] == 127) return std::nullopt;
  out.target = ipv4_target(v4);
  return out;
}

// Folds the key's members into one running value. An absent owner mixes in 0 and a present one its
// hash plus 1; collisions are harmless because Key's equality has the last word.
std::size_t UdpRouteCache::KeyHash::operator()(const Key& k) const {
  std::size_t h = std::hash<std::uint16_t>()(k.port);
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(k.owner ? std::hash<std::string>()(*k.owner) + 1 : 0);
  mix(static_cast<std::size_t>(k.target.kind));
  mix(std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(k.target.octets.data()), k.target.octets.size())));
  mix(std::hash<std::string>()(k.target.domain));
  return h;
}

RouteTarget UdpRouteCache::lookup(const OwnerName& owner, const net::TargetAddr& target, std::uint16_t port,
                                  base::Clock::TimePoint now, const std::function<RouteTarget()>& decide) {
  Key key{owner, target, port};
  // The comparison is strict: an entry stored at second 0 serves second 59 but not second 60.
  if (auto it = entries_.find(key); it != entries_.end() && it->second.expires > now) return it->second.route;
  // Deciding before making room means that a throwing decide() leaves the entries untouched.
  RouteTarget route = decide();
  if (entries_.size() >= kCapacity) {
    std::erase_if(entries_, [now](const auto& e) { return e.second.expires <= now; });
  }
  // Reached when pruning freed nothing. With 256 live entries one is evicted; had 3 been expired,
  // 253 would remain and this step would be skipped.
  if (entries_.size() >= kCapacity) {
    auto soonest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.expires < soonest->second.expires) soonest = it;
    }
    entries_.erase(soonest);
  }
  // Below capacity an expired entry for this key is still present, so it must be overwritten; a
  // plain insert would keep the stale route.
  entries_.insert_or_assign(std::move(key), Entry{route, now + kTtl});
  return route;
}

RouteTarget lookup_cached_udp_route(UdpRouteCache& cache, const UdpRouteQuery& query, const RuntimeConfig& config,
                                    const UpstreamTable& upstreams, const routing::RuleSet& rules,
                                    base::Clock& clock) {
  return cache.lookup(query.owner, query.target, query.port, clock.now(), [&] {
    return decide_route(query.owner, query.target, query.port, rules, config, upstreams, query.pinned);
  });
}

void log_never_tunnel_drop(base::ThrottledWarnings& warnings, const net::TargetAddr& target, std::uint16_t port) {
  warnings.warn("never_tunnel_udp_drop",
                fmt::format("tun-udp: direct UDP requested for private/local target {}; dropped because direct UDP "
                            "egress is not implemented",
                            format_target(target, port)));
}

void log_direct_udp_drop(base::ThrottledWarnings& warnings, const TrafficClassifiers& classifiers,
                         const net::TargetAddr& target, std::uint16_t port) {
  // The classification changes the wording alone; both kinds share one key and so one throttle
  // slot.
  const char* kind = is_private_or_local_target(classifiers, target) ? "private/local target" : "target";
  warnings.warn("direct_udp_drop",
                fmt::format("tun-udp: direct UDP requested for {} {}; dropped because direct UDP egress is not "
                            "implemented",
                            kind, format_target(target, port)));
}

void log_generic_udp443_drop(base::ThrottledWarnings& warnings) {
  warnings.warn("generic_udp443_drop",
                "tun-udp: drop generic UDP/443 in stable mode; app should fall back to TCP HTTPS");
}

void log_keyed_drop(base::ThrottledWarnings& warnings, game::UdpReason reason, const TrafficClassifiers& classifiers,
                    const net::TargetAddr& target, std::uint16_t port) {
  switch (reason) {
    case game::UdpReason::NeverTunnel:
      log_never_tunnel_drop(warnings, target, port);
      return;
    case game::UdpReason::DirectUdpDrop:
      log_direct_udp_drop(warnings, classifiers, target, port);
      return;
    case game::UdpReason::GenericUdp443:
      log_generic_udp443_drop(warnings);
      return;
    default:
      return;
  }
}

}  // namespace velt::client
