#pragma once
// The adapter's route plan: its address, network profile and DNS servers,
// the two half-default routes into the adapter, /32 routes for the upstream
// servers and the bypass blocks through the physical gateway, and the IPv6
// black hole; with the guard that removes what the plan installed. Also the
// removal of half-default routes left behind by an earlier run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

#include "velt/base/result.hpp"
#include "velt/tun/system_routes.hpp"

namespace velt::tun {

struct RoutePlan {
  std::vector<asio::ip::address> servers;  // IPv4 ones get a /32 through the gateway
  std::vector<std::string> bypass_routes;  // CIDR blocks through the gateway
  std::vector<asio::ip::address> dns_servers;  // the first two are used
  std::string interface_name;
  asio::ip::address_v4 gateway;
  asio::ip::address_v4 tun_address;
  std::uint8_t prefix_len = 0;
  // The adapter's interface index as its open resolved it; 0 when unknown,
  // and the adapter is then looked up by name in the interface listing.
  std::uint32_t interface_index = 0;
};

// One route installed by the plan.
struct ManagedRoute {
  std::string dest;                      // "203.0.113.7/32", "0.0.0.0/1"
  std::string gateway;                   // "0.0.0.0" for the on-link half-default routes
  std::optional<std::string> interface;  // the interface of on-link routes
  bool operator==(const ManagedRoute&) const = default;
};

// How the plan waits for the adapter to appear in the interface listing.
struct InterfacePolling {
  int attempts = 75;
  std::chrono::milliseconds pause{200};
  // Blocks for the given time; tests count the pauses instead of waiting.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Owns the routes and the IPv6 black hole a plan installed. Releasing it (or
// destroying it, or `release_all_system_changes`) removes each route in
// installation order, then the black hole; the adapter's address, DNS
// servers and profile stay, they belong to the adapter.
class RouteGuard {
 public:
  RouteGuard(RouteGuard&& other) noexcept;
  RouteGuard& operator=(RouteGuard&& other) noexcept;
  RouteGuard(const RouteGuard&) = delete;
  RouteGuard& operator=(const RouteGuard&) = delete;
  ~RouteGuard();

  const std::vector<ManagedRoute>& routes() const { return routes_; }
  const RoutePlan& plan() const { return plan_; }
  bool ipv6_blackhole() const { return ipv6_blackhole_; }

  void release();

 private:
  friend base::Result<RouteGuard, TunError> apply_tun_routes(const RouteSystem&, RoutePlan,
                                                             const InterfacePolling&);
  RouteGuard(const RouteSystem& sys, std::vector<ManagedRoute> routes, RoutePlan plan, bool ipv6_blackhole);

  std::vector<ManagedRoute> routes_;
  RoutePlan plan_;
  bool ipv6_blackhole_ = false;
  ChangeToken token_ = 0;
};

// Carries out the plan; on a route failure every route it installed is
// removed again, in installation order, before the error is returned.
base::Result<RouteGuard, TunError> apply_tun_routes(const RouteSystem& sys, RoutePlan plan,
                                                    const InterfacePolling& polling = {});

// Removes each route in list order, failures dropped; the list ends empty.
void remove_managed_routes(const RouteSystem& sys, std::vector<ManagedRoute>& routes);
void remove_managed_route(const RouteSystem& sys, const ManagedRoute& route);

base::Result<void, TunError> netsh_add_route(const RouteSystem& sys, std::string_view prefix,
                                             std::string_view interface);
base::Result<void, TunError> netsh_delete_route(const RouteSystem& sys, std::string_view prefix,
                                                std::string_view interface);
// Sets one DNS server of the adapter, retrying once with the alias.
base::Result<void, TunError> netsh_set_dns(const RouteSystem& sys, const platform::InterfaceRef& ref,
                                           const asio::ip::address& server, bool primary);
// Black-holes global IPv6 ("::/1" and "8000::/1"); a command that cannot be
// started is reported on standard error and skipped.
void add_ipv6_blackhole(const RouteSystem& sys);

// Removes half-default routes that an earlier run left pointing at the
// adapter, the routes through the gateway and the IPv6 black hole it left
// where the system marks them as the client's. Reports nothing.
void cleanup_stale_split_routes(const RouteSystem& sys, const asio::ip::address_v4& adapter_address,
                                std::string_view interface_name);

// The IPv4 address before the first "/" of an address text such as
// "10.7.0.2/24" (the whole text when there is none).
std::optional<asio::ip::address_v4> parse_cidr_address(std::string_view text);

}  // namespace velt::tun
