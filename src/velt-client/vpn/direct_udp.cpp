#include "direct_udp.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/client/game/classifiers.hpp"
#include "velt/client/upstream/server_addr.hpp"
#include "velt/tun/direct_egress.hpp"

namespace velt::client {

using namespace game;

namespace {

using asio::ip::address_v4;
using asio::ip::udp;

bool in_block(const address_v4& a, std::uint32_t net, unsigned prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a.to_uint() & mask) == net;
}

}  // namespace

bool direct_route_needed(const address_v4& a) {
  if (a == address_v4::broadcast()) return false;
  return !(in_block(a, 0x0A000000, 8) || in_block(a, 0x7F000000, 8) || in_block(a, 0xAC100000, 12) ||
           in_block(a, 0xC0A80000, 16) || in_block(a, 0xA9FE0000, 16) || in_block(a, 0xE0000000, 4));
}

std::size_t DirectRouteLeaseTable::KeyHash::operator()(const Key& k) const {
  return std::hash<std::string>()(k.destination) ^ (std::hash<std::uint32_t>()(k.gateway) * 0x9E3779B97F4A7C15ull);
}

DirectRouteLease::~DirectRouteLease() {
  if (!release_on_) return;  // the route lets go in place
  asio::post(release_on_, [held = std::make_shared<tun::HostRoute>(std::move(route_))] { held->release(); });
}

DirectRouteLeaseTable::DirectRouteLeaseTable(tun::RouteSystem routes, base::Clock& clock,
                                             asio::any_io_executor blocking)
    : routes_(routes), clock_(clock), blocking_(std::move(blocking)) {}

std::size_t DirectRouteLeaseTable::live_entries() {
  std::lock_guard lock(entries_mu_);
  std::erase_if(entries_, [](const auto& e) { return e.second.expired(); });
  return entries_.size();
}

asio::awaitable<base::Result<std::optional<std::shared_ptr<DirectRouteLease>>, TunUdpFlowError>>
DirectRouteLeaseTable::prepare(asio::any_io_executor ex, udp::endpoint target, std::optional<address_v4> gateway) {
  using Out = std::optional<std::shared_ptr<DirectRouteLease>>;
  if (!target.address().is_v4()) co_return base::err(TunUdpFlowError::ipv4_only());
  const address_v4 address = target.address().to_v4();
  if (!direct_route_needed(address)) co_return Out{};
  if (!gateway) co_return base::err(TunUdpFlowError::no_gateway());
  const std::string destination =
      valve_relay_cidr(address) ? std::string(*valve_relay_cidr(address)) : address.to_string() + "/32";
  const Key key{destination, gateway->to_uint()};

  const auto live_lease = [&]() -> std::shared_ptr<DirectRouteLease> {
    std::lock_guard lock(entries_mu_);
    std::erase_if(entries_, [](const auto& e) { return e.second.expired(); });
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.lock();
  };
  if (auto lease = live_lease()) {
    arm_direct_route_lease(ex, clock_, lease, clock_.now());
    co_return Out{std::move(lease)};
  }
  // The job captures only trivially destructible values; the destination
  // text lives in this frame, which waits for the job.
  const std::string* dest = &destination;
  auto installed = co_await tun::run_blocking_job(blocking_, [routes = routes_, dest, gw = *gateway]() {
    return tun::task_install_host_route(routes, *dest, gw);
  });
  if (!installed.ok()) co_return base::err(TunUdpFlowError::route(std::move(installed).error()));
  if (!installed->ok()) co_return base::err(TunUdpFlowError::route(std::move(*installed).error()));
  const auto now = clock_.now();
  auto lease = std::make_shared<DirectRouteLease>(std::move(**installed), now + kDirectRouteLeaseHold, blocking_);
  {
    // A request for the same key that installed meanwhile holds the same
    // route: the lease stored first is the one; this one's hold only counts.
    std::lock_guard lock(entries_mu_);
    auto& slot = entries_[key];
    if (auto stored = slot.lock()) {
      lease = std::move(stored);
    } else {
      slot = lease;
    }
  }
  arm_direct_route_lease(ex, clock_, lease, now);
  co_return Out{std::move(lease)};
}

DirectRouteLeaseTable& direct_route_leases(const TunFlowContext& context) { return *context.direct_routes; }

void arm_direct_route_lease(const asio::any_io_executor& ex, base::Clock& clock,
                            const std::shared_ptr<DirectRouteLease>& lease, base::Clock::TimePoint now) {
  if (lease->arm(now + kDirectRouteLeaseHold)) asio::co_spawn(ex, direct_route_lease_task(clock, lease), asio::detached);
}

asio::awaitable<void> direct_route_lease_task(base::Clock& clock, std::shared_ptr<DirectRouteLease> lease) {
  while (const auto deadline = lease->deadline_ahead(clock.now())) co_await clock.sleep_until(*deadline);
}

asio::awaitable<base::Result<udp::endpoint, TunUdpFlowError>> resolve_direct_udp_ipv4(const RuntimeConfig& config,
                                                                                      net::TargetAddr target,
                                                                                      std::uint16_t port) {
  switch (target.kind) {
    case net::TargetAddr::Kind::Ipv6:
      co_return base::err(TunUdpFlowError::ipv4_only());
    case net::TargetAddr::Kind::Ipv4:
      co_return udp::endpoint(*ipv4_of(target), port);
    case net::TargetAddr::Kind::Domain:
      break;
  }
  std::optional<std::string> upstream_direct;
  if (config.dns) upstream_direct = config.dns->upstream_direct;
  auto answer = co_await server_name_resolver()->query_a(target.domain, upstream_direct);
  if (!answer.ok()) co_return base::err(TunUdpFlowError::resolve(std::move(answer).error()));
  for (const net::IpAddr& ip : *answer) {
    if (ip.is_v4()) co_return udp::endpoint(address_v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]}), port);
  }
  co_return base::err(TunUdpFlowError::no_ipv4_address(target.domain));
}

void remember_direct_peer(DirectPeerMap& peers, const udp::endpoint& peer, const address_v4& app_address,
                          std::uint16_t app_port) {
  peers[peer] = udp::endpoint(app_address, app_port);
}

std::optional<udp::endpoint> lookup_direct_peer(const DirectPeerMap& peers, const udp::endpoint& source) {
  auto it = peers.find(source);
  if (it == peers.end()) return std::nullopt;
  return it->second;
}

}  // namespace velt::client
