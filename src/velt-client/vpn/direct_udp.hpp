#pragma once
// Direct UDP in VPN mode: sockets on the physical side, the host routes that
// keep their datagrams out of the adapter, and the peer maps that tell which
// reply sources a direct socket expects and whose address the reply packets
// must carry.
//
// A destination outside the local ranges needs a host route through the
// physical gateway. Routes are shared as leases: one install per
// (destination, gateway) while a lease lives; each use re-arms it, and it is
// removed 120 s after its last arming once no flow holds it any more.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "udp_dispatcher.hpp"
#include "velt/base/clock.hpp"
#include "velt/base/result.hpp"
#include "velt/base/warn_throttled.hpp"
#include "velt/client/game/udp_flow_error.hpp"
#include "velt/client/config/runtime_config.hpp"
#include "velt/platform/direct_socket.hpp"
#include "velt/tun/system_routes.hpp"

namespace velt::client {

// A route lives this long after the last flow that asked for it.
inline constexpr std::chrono::seconds kDirectRouteLeaseHold{120};

// One host route through the physical gateway, shared by every flow that
// sends to its destination. The route is let go of when the last holder
// lets go (on `release_on` when given, so that a delete never runs on the
// releasing task's thread; a failed delete is ignored). A lease has at most
// one expiry task: arming it again only moves the deadline.
class DirectRouteLease {
 public:
  DirectRouteLease(tun::HostRoute route, base::Clock::TimePoint deadline, asio::any_io_executor release_on = {})
      : route_(std::move(route)), deadline_(deadline), release_on_(std::move(release_on)) {}
  DirectRouteLease(const DirectRouteLease&) = delete;
  DirectRouteLease& operator=(const DirectRouteLease&) = delete;
  ~DirectRouteLease();

  const std::string& destination() const { return route_.dest(); }
  const std::string& gateway() const { return route_.gateway(); }

  base::Clock::TimePoint deadline() const {
    std::lock_guard lock(mu_);
    return deadline_;
  }
  void set_deadline(base::Clock::TimePoint at) {
    std::lock_guard lock(mu_);
    deadline_ = at;
  }
  // Moves the deadline; true when no expiry task runs, so the caller starts
  // the one.
  bool arm(base::Clock::TimePoint at) {
    std::lock_guard lock(mu_);
    deadline_ = at;
    if (expiring_) return false;
    expiring_ = true;
    return true;
  }
  // The expiry task's look at the deadline: the deadline while it is ahead
  // of `now`; nothing once it has passed, and the task ends (a later arming
  // starts a new one).
  std::optional<base::Clock::TimePoint> deadline_ahead(base::Clock::TimePoint now) {
    std::lock_guard lock(mu_);
    if (now < deadline_) return deadline_;
    expiring_ = false;
    return std::nullopt;
  }

 private:
  tun::HostRoute route_;
  mutable std::mutex mu_;  // held only for one read or write
  base::Clock::TimePoint deadline_;
  bool expiring_ = false;  // an expiry task holds the lease
  asio::any_io_executor release_on_;
};
using DirectRouteLeases = std::vector<std::shared_ptr<DirectRouteLease>>;

// The leases of the process by (destination CIDR text, gateway). The table
// never keeps a lease alive, and its lock is never held across a wait: a
// route is installed without it (routes are shared per destination, so two
// flows that ask at once for the same new route add it once), and the first
// lease stored for a key is the one every request gets.
class DirectRouteLeaseTable {
 public:
  // `blocking` runs the route commands (installs, and the deletes of
  // leases let go of); the routes go through `routes`, each for the block
  // that `classifiers` names for its address (host_route_block) or for the
  // address alone.
  DirectRouteLeaseTable(tun::RouteSystem routes, base::Clock& clock, asio::any_io_executor blocking,
                        const TrafficClassifiers& classifiers);

  // Nothing when `target` needs no route (a local range); one lease when it
  // does; the failure otherwise. Lease tasks are started on `ex`.
  asio::awaitable<base::Result<std::optional<std::shared_ptr<DirectRouteLease>>, TunUdpFlowError>> prepare(
      asio::any_io_executor ex, asio::ip::udp::endpoint target, std::optional<asio::ip::address_v4> gateway);

  // Live entries right now (after a sweep).
  std::size_t live_entries();
  base::Clock& clock() const { return clock_; }

 private:
  struct Key {
    std::string destination;
    std::uint32_t gateway = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };

  tun::RouteSystem routes_;
  base::Clock& clock_;
  asio::any_io_executor blocking_;
  const TrafficClassifiers& classifiers_;
  std::mutex entries_mu_;  // never held across a wait
  std::unordered_map<Key, std::weak_ptr<DirectRouteLease>, KeyHash> entries_;
};

// The context's table (VPN start-up makes it with the context's route
// system and clock).
DirectRouteLeaseTable& direct_route_leases(const TunFlowContext& context);

// Sets the lease's deadline to now + 120 s and, when the lease has no expiry
// task, starts it (holding the lease) on `ex`.
void arm_direct_route_lease(const asio::any_io_executor& ex, base::Clock& clock,
                            const std::shared_ptr<DirectRouteLease>& lease, base::Clock::TimePoint now);

// The expiry task: holds `lease` until its deadline has passed, sleeping
// again whenever a re-arming moved the deadline meanwhile.
asio::awaitable<void> direct_route_lease_task(base::Clock& clock, std::shared_ptr<DirectRouteLease> lease);

// The 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16, 224/4 and
// 255.255.255.255 destinations reach their network without a host route.
bool direct_route_needed(const asio::ip::address_v4& address);

// Ties a socket to the physical interface of a gateway; false when refused.
using InterfaceBinder = bool (*)(platform::NativeSocket socket, const asio::ip::address_v4& gateway);

// A UDP socket on 0.0.0.0 bound to the application's own source port, or to
// an ephemeral port when that one is taken (a throttled warning). With a
// gateway the socket is first tied to the gateway's interface; where that is
// refused, a throttled warning says so and the socket's datagrams follow the
// routing table (the host route of its destination). Both warnings go
// through `warnings`.
base::Result<std::shared_ptr<asio::ip::udp::socket>, TunUdpFlowError> open_direct_udp_socket(
    const asio::any_io_executor& ex, base::ThrottledWarnings& warnings, std::optional<asio::ip::address_v4> gateway,
    std::uint16_t app_port, InterfaceBinder bind_interface = &platform::bind_to_gateway_interface);

// A socket on the physical side and the leases of the routes its peers need.
struct DirectUdpBinding {
  DirectRouteLeases leases;
  std::shared_ptr<asio::ip::udp::socket> socket;
  std::set<std::uint32_t> routed;  // IPv4 peers with a prepared route
};

// The route for `peer`, then the socket (open_direct_udp_socket, on
// `app_port`); the route's lease goes when the socket could not be made.
asio::awaitable<base::Result<DirectUdpBinding, TunUdpFlowError>> bind_direct_udp_socket(
    DirectRouteLeaseTable& table, const asio::ip::udp::endpoint& peer, std::optional<asio::ip::address_v4> gateway,
    std::uint16_t app_port, base::ThrottledWarnings& warnings);

// Makes `binding` ready to send to `peer`: on first use its socket, with the
// route to `peer` (bind_direct_udp_socket); after that the route of each new
// peer address, once. A route that could not be prepared is tried again by
// the next call for its peer. True when this call made the socket.
asio::awaitable<base::Result<bool, TunUdpFlowError>> prepare_direct_send(
    DirectRouteLeaseTable& table, DirectUdpBinding& binding, const asio::ip::udp::endpoint& peer,
    std::optional<asio::ip::address_v4> gateway, std::uint16_t app_port, base::ThrottledWarnings& warnings);

// Reply source -> the application-visible destination (an IPv4 address and
// port) that replies from it must appear to come from. Only grows.
using DirectPeerMap = std::unordered_map<asio::ip::udp::endpoint, asio::ip::udp::endpoint, EndpointHash>;

void remember_direct_peer(DirectPeerMap& peers, const asio::ip::udp::endpoint& peer,
                          const asio::ip::address_v4& app_address, std::uint16_t app_port);
// Family, address and port must all match.
std::optional<asio::ip::udp::endpoint> lookup_direct_peer(const DirectPeerMap& peers,
                                                          const asio::ip::udp::endpoint& source);

}  // namespace velt::client
