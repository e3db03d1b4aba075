#pragma once
// The small shared pieces of every UDP path in VPN mode: the target a
// captured datagram is for (fake addresses turned back into names, local
// traffic skipped), the per-flow route cache, and the keyed drop warnings.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include <asio/ip/udp.hpp>

#include "velt/base/clock.hpp"
#include "velt/client/game/traffic_classifiers.hpp"
#include "velt/client/game/udp_verdict.hpp"
#include "velt/client/routing/route_decision.hpp"
#include "velt/dns/fake_ip_pool.hpp"
#include "velt/net/target_addr.hpp"
#include "velt/tun/udp_flows.hpp"

namespace velt::client {

// The destination of one datagram as a flow uses it.
struct UdpTarget {
  net::TargetAddr target;  // the address, or the name behind a fake address
  std::uint16_t port = 0;
  // The destination exactly as the application sent it; replies must come
  // back from here.
  asio::ip::udp::endpoint app_dst;
  bool operator==(const UdpTarget&) const = default;
};

// The destination of `datagram` for a flow whose application port is
// `flow_source_port`; nothing when the datagram is skipped (another source
// port, IPv6, multicast, broadcast or discovery traffic, an unknown fake
// address, loopback).
std::optional<UdpTarget> classify_tun_udp_target(const tun::TunUdpDatagram& datagram, const dns::FakeIpPool& pool,
                                                 std::uint16_t flow_source_port);

// Route decisions of one flow task, by (owner name, target, port), each kept
// for 60 s; at most 256 entries (expired ones pruned first, then the one that
// expires soonest is evicted).
class UdpRouteCache {
 public:
  static constexpr std::size_t kCapacity = 256;
  static constexpr std::chrono::seconds kTtl{60};

  // The cached decision, or `decide()`'s answer, stored for kTtl.
  RouteTarget lookup(const OwnerName& owner, const net::TargetAddr& target, std::uint16_t port,
                     base::Clock::TimePoint now, const std::function<RouteTarget()>& decide);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Key {
    OwnerName owner;
    net::TargetAddr target;
    std::uint16_t port = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Entry {
    RouteTarget route;
    base::Clock::TimePoint expires;
  };
  std::unordered_map<Key, Entry, KeyHash> entries_;
};

// The query of one cached route decision.
struct UdpRouteQuery {
  const net::TargetAddr& target;
  std::uint16_t port;
  const OwnerName& owner;
  bool pinned;
};

RouteTarget lookup_cached_udp_route(UdpRouteCache& cache, const UdpRouteQuery& query, const RuntimeConfig& config,
                                    const UpstreamTable& upstreams, const routing::RuleSet& rules, base::Clock& clock);

// The keyed drop warnings of the UDP flows (one line per key per 10 s, on
// `warnings`).
void log_never_tunnel_drop(base::ThrottledWarnings& warnings, const net::TargetAddr& target, std::uint16_t port);
void log_direct_udp_drop(base::ThrottledWarnings& warnings, const TrafficClassifiers& classifiers,
                         const net::TargetAddr& target, std::uint16_t port);
void log_generic_udp443_drop(base::ThrottledWarnings& warnings);
// The keyed warning of a drop reason that has one (NeverTunnel,
// DirectUdpDrop, GenericUdp443); nothing for the others.
void log_keyed_drop(base::ThrottledWarnings& warnings, game::UdpReason reason, const TrafficClassifiers& classifiers,
                    const net::TargetAddr& target, std::uint16_t port);

// The TargetAddr of an IPv4 address.
net::TargetAddr ipv4_target(const asio::ip::address_v4& address);

}  // namespace velt::client
