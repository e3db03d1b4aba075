/*
 * Prepares a physical-side UDP socket and the gateway host routes its peers need, and remembers
 * which application endpoint each reply source stands for. A send goes through
 * prepare_direct_send, which gets a route lease from the table first and opens the socket only on
 * the binding's first use. The table keeps weak pointers, so a route lives as long as some binding
 * or the lease's expiry task holds it. Each request for a lease pushes its deadline out, and the
 * last holder to let go hands the route's removal to the blocking executor.
 */
#include "direct_udp.hpp"

#include <cerrno>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "velt/platform/udp_socket.hpp"
#include "velt/tun/gateway_egress.hpp"

namespace velt::client {
namespace {

using asio::ip::address_v4;
using asio::ip::udp;

// `net` must be in host byte order with its host bits clear, or nothing matches. Prefix 0 is
// handled apart because shifting a 32-bit value by 32 is undefined.
bool in_block(const address_v4& a, std::uint32_t net, unsigned prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a.to_uint() & mask) == net;
}

// A socket the host would not tie to the physical interface still works: its
// datagrams follow the routing table, where the host route of its
// destination points at the gateway.
void tie_to_gateway(udp::socket& socket, const address_v4& gateway, InterfaceBinder bind_interface,
                    base::ThrottledWarnings& warnings) {
  if (bind_interface(socket.native_handle(), gateway)) return;
  // errno is read before anything else runs, since a later call could overwrite the binder's
  // reason.
  const auto error = base::IoError::from_os(errno);
  warnings.warn("direct_udp_bind_interface",
                fmt::format("tun-udp: direct UDP socket could not be tied to the interface of gateway {} ({}); "
                            "its datagrams follow the routing table",
                            gateway.to_string(), error.display()));
}

}  // namespace

bool direct_route_needed(const address_v4& a) {
  if (a == address_v4::broadcast()) return false;
  return !(in_block(a, 0x0A000000, 8) || in_block(a, 0x7F000000, 8) || in_block(a, 0xAC100000, 12) ||
           in_block(a, 0xC0A80000, 16) || in_block(a, 0xA9FE0000, 16) || in_block(a, 0xE0000000, 4));
}

// Both fields that equality compares are hashed; the multiplication spreads the 32-bit gateway
// over the high bits before the XOR.
std::size_t DirectRouteLeaseTable::KeyHash::operator()(const Key& k) const {
  return std::hash<std::string>()(k.destination) ^ (std::hash<std::uint32_t>()(k.gateway) * 0x9E3779B97F4A7C15ull);
}

DirectRouteLease::~DirectRouteLease() {
  if (!release_on_) return;  // the route lets go in place
  // The route is moved into the job because the lease's own members are gone by the time the job
  // runs.
  asio::post(release_on_, [held = std::make_shared<tun::HostRoute>(std::move(route_))] { held->release(); });
}

DirectRouteLeaseTable::DirectRouteLeaseTable(tun::RouteSystem routes, base::Clock& clock,
                                             asio::any_io_executor blocking, const TrafficClassifiers& classifiers)
    : routes_(routes), clock_(clock), blocking_(std::move(blocking)), classifiers_(classifiers) {}

std::size_t DirectRouteLeaseTable::live_entries() {
  std::lock_guard lock(entries_mu_);
  std::erase_if(entries_, [](const auto& e) { return e.second.expired(); });
  return entries_.size();
}

// Looks for a live lease, installs the route only when there is none, then looks again under the
// lock, because another request may have stored a lease during the wait.
asio::awaitable<base::Result<std::optional<std::shared_ptr<DirectRouteLease>>, TunUdpFlowError>>
DirectRouteLeaseTable::prepare(asio::any_io_executor ex, udp::endpoint target, std::optional<address_v4> gateway) {
  using Out = std::optional<std::shared_ptr<DirectRouteLease>>;
  if (!target.address().is_v4()) co_return base::err(TunUdpFlowError::ipv4_only());
  const address_v4 address = target.address().to_v4();
  // Tested before the gateway, so that local destinations succeed even when there is no gateway.
  if (!direct_route_needed(address)) co_return Out{};
  if (!gateway) co_return base::err(TunUdpFlowError::no_gateway());
  const auto block = classifiers_.host_route_block(address);
  const std::string destination = block ? std::string(*block) : address.to_string() + "/32";
  const Key key{destination, gateway->to_uint()};

  // Returns an owning pointer, so the lease cannot expire between the lookup and its use. The
  // mutex is released on return, before the coroutine waits.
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
  // The outer result belongs to the blocking job, the inner one to the route installation; both
  // must succeed before the route is taken out.
  if (!installed.ok()) co_return base::err(TunUdpFlowError::route(std::move(installed).error()));
  if (!installed->ok()) co_return base::err(TunUdpFlowError::route(std::move(*installed).error()));
  // The clock is read again so that the hold counts from the end of the installation, however long
  // that took.
  const auto now = clock_.now();
  auto lease = std::make_shared<DirectRouteLease>(std::move(**installed), now + kDirectRouteLeaseHold, blocking_);
  {
    // A request for the same key that installed meanwhile holds the same
    // route: the lease stored first is the one; this one's hold only counts.
    std::lock_guard lock(entries_mu_);
    // A new key gets an empty weak pointer, which locks to null just as an expired one does, so
    // both cases store this lease.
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
  // Armed at 0 s, the task sleeps until 120 s. Armed again at 50 s, the deadline becomes 170 s and
  // no second task starts; the first wakes at 120 s, sees 170 s and sleeps on.
  if (lease->arm(now + kDirectRouteLeaseHold)) asio::co_spawn(ex, direct_route_lease_task(clock, lease), asio::detached);
}

// The lease is taken by value so the coroutine frame owns it; `clock` is only referenced and must
// outlive the task.
asio::awaitable<void> direct_route_lease_task(base::Clock& clock, std::shared_ptr<DirectRouteLease> lease) {
  while (const auto deadline = lease->deadline_ahead(clock.now())) co_await clock.sleep_until(*deadline);
}

base::Result<std::shared_ptr<udp::socket>, TunUdpFlowError> open_direct_udp_socket(const asio::any_io_executor& ex,
                                                                                   base::ThrottledWarnings& warnings,
                                                                                   std::optional<address_v4> gateway,
                                                                                   std::uint16_t app_port,
                                                                                   InterfaceBinder bind_interface) {
  // Each attempt gets a fresh socket, and a failed step skips the ones after it. A refused tie
  // does not set `ec`, so binding still goes ahead.
  const auto open_bound = [&](std::uint16_t port, std::error_code& ec) {
    auto socket = std::make_shared<udp::socket>(ex);
    platform::open_udp_socket(*socket, udp::v4(), ec);
    if (!ec && gateway) tie_to_gateway(*socket, *gateway, bind_interface, warnings);
    if (!ec) socket->bind(udp::endpoint(address_v4::any(), port), ec);
    return socket;
  };
  std::error_code ec;
  auto socket = open_bound(app_port, ec);
  // Any failure of the first attempt, opening included, leads to the second one on port 0, where
  // the system picks the port.
  if (!ec) return socket;
  warnings.warn("direct_udp_app_port_taken",
                fmt::format("tun-udp: direct UDP could not bind app source port {} ({}); using an ephemeral "
                            "physical UDP port",
                            app_port, base::IoError::from_error_code(ec).display()));
  std::error_code again;
  socket = open_bound(0, again);
  if (again) return base::err(TunUdpFlowError::socket(base::IoError::from_error_code(again)));
  return socket;
}

asio::awaitable<base::Result<DirectUdpBinding, TunUdpFlowError>> bind_direct_udp_socket(
    DirectRouteLeaseTable& table, const udp::endpoint& peer, std::optional<address_v4> gateway, std::uint16_t app_port,
    base::ThrottledWarnings& warnings) {
  // An empty binding has no socket, which makes the call below take its first-use path.
  DirectUdpBinding out;
  auto made = co_await prepare_direct_send(table, out, peer, gateway, app_port, warnings);
  if (!made.ok()) co_return base::err(std::move(made).error());
  co_return out;
}

asio::awaitable<base::Result<bool, TunUdpFlowError>> prepare_direct_send(DirectRouteLeaseTable& table,
                                                                         DirectUdpBinding& binding,
                                                                         const udp::endpoint& peer,
                                                                         std::optional<address_v4> gateway,
                                                                         std::uint16_t app_port,
                                                                         base::ThrottledWarnings& warnings) {
  // `peer` must be IPv4, as to_v4 throws otherwise. The port is left out because routes are per
  // address.
  const std::uint32_t address = peer.address().to_v4().to_uint();
  const bool first_use = !binding.socket;
  // The insert both tests and marks the address, so a repeated peer costs one set lookup and no
  // route work.
  if (!first_use && !binding.routed.insert(address).second) co_return false;
  // The route first: a socket is made only once its first peer is routed.
  auto ex = co_await asio::this_coro::executor;
  auto lease = co_await table.prepare(ex, peer, gateway);
  if (!lease.ok()) {
    // The next datagram to this peer tries again.
    if (!first_use) binding.routed.erase(address);
    co_return base::err(std::move(lease).error());
  }
  if (first_use) {
    // The route's lease goes when the socket could not be made.
    auto socket = open_direct_udp_socket(ex, warnings, gateway, app_port);
    if (!socket.ok()) co_return base::err(std::move(socket).error());
    // The binding is filled only after route and socket both succeeded, so a failed first use
    // leaves it untouched and the next call starts over.
    binding.socket = std::move(socket).value();
    binding.routed = {address};
  }
  // A local destination succeeds with no lease. A stored one keeps its route in place beyond the
  // 120 s hold, for as long as the binding lives.
  if (*lease) binding.leases.push_back(std::move(**lease));
  co_return first_use;
}

void remember_direct_peer(DirectPeerMap& peers, const udp::endpoint& peer, const address_v4& app_address,
                          std::uint16_t app_port) {
  // A peer already present is overwritten, so the latest application endpoint wins.
  peers[peer] = udp::endpoint(app_address, app_port);
}

std::optional<udp::endpoint> lookup_direct_peer(const DirectPeerMap& peers, const udp::endpoint& source) {
  auto it = peers.find(source);
  if (it == peers.end()) return std::nullopt;
  return it->second;
}

}  // namespace velt::client
