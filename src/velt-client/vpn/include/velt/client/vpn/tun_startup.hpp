#pragma once
// VPN mode start-up: opens the adapter, installs its address and routes
// (recreating the adapter once when the system never lists it), and starts
// the three long-lived tasks of VPN mode: the TCP-flow acceptor, the UDP
// dispatcher and the adapter ingress loop. Then it ends; it keeps nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "velt/base/result.hpp"
#include "velt/client/config/client_config.hpp"
#include "velt/client/config/runtime_config.hpp"
#include "velt/client/context/startup_context.hpp"
#include "velt/client/upstream/upstream_pool.hpp"
#include "velt/client/vpn/flow_context.hpp"
#include "velt/dns/fake_ip_pool.hpp"
#include "velt/platform/console_events.hpp"
#include "velt/platform/packet_device.hpp"
#include "velt/routing/rule_set.hpp"
#include "velt/tun/route_plan.hpp"
#include "velt/tun/tun_error.hpp"

namespace velt::client {

inline constexpr std::uint16_t kDefaultTunMtu = 1420;

// The MTU of the adapter: `mtu`, or 1420 when it is 0.
std::uint16_t tun_mtu(const TunConfig& tun);
// The prefix length of an adapter address text: the digits after the first
// "/" (an optional leading "+"), 24 when there is none or they do not parse
// as an unsigned 8-bit number.
std::uint8_t tun_prefix_len(std::string_view address);
// Each pinned server address of the upstreams (port dropped), in
// configuration order, without repeats.
std::vector<asio::ip::address> tun_server_addresses(const RuntimeConfig& config);

// Why route set-up failed: already reported (no error), or the route
// layer's error for the caller to report.
struct RouteSetupFailure {
  std::optional<tun::TunError> error;
  // The adapter never showed up in the system's interface list.
  bool adapter_missing() const { return error && error->kind() == tun::TunError::Kind::AdapterMissing; }
};

// What start-up reaches the system through; tests replace each part.
struct TunSystem {
  // The packet driver; the system's own when empty.
  std::shared_ptr<platform::PacketDriver> driver;
  tun::RouteSystem routes;
  tun::InterfacePolling polling;
  const TrafficClassifiers* classifiers = &plain_traffic_classifiers();
  // Makes the owner resolver of the flow tasks.
  std::function<std::shared_ptr<OwnerProcessResolver>()> make_owner_resolver;
};

// Finds the gateway, builds the route plan and applies it; prints
// "velt-tun: routes applied (gateway {})" on success. `interface_index` is
// the open adapter's (0 when unknown).
asio::awaitable<base::Result<tun::RouteGuard, RouteSetupFailure>> setup_tun_routes(
    const TunConfig& tun, std::vector<asio::ip::address> servers, std::vector<asio::ip::address> dns_servers,
    const TunSystem& system, std::uint32_t interface_index = 0);

struct TunModeHandles {
  std::shared_ptr<const UpstreamTable> upstream_table;
  std::shared_ptr<const RuntimeConfig> config;
  std::shared_ptr<const routing::RuleSet> rule_set;
  std::shared_ptr<dns::FakeIpPool> fake_ips;
};

// `startup` gives the clock, the threads of direct name queries and owner
// lookups, the keyed warnings, the server-name resolver, the counters and
// the game-UDP refusal count (the game-policy log's) to every flow.
asio::awaitable<void> start_tun_mode(TunConfig tun, TunModeHandles handles, TunSystem system, StartupContext& startup);

// Run-mode step before the upstream addresses are pinned: removes the
// half-default routes an earlier run left on the adapter (warns when the
// address cannot be parsed).
void clean_stale_tun_routes(const TunConfig& tun, const tun::RouteSystem& routes);

// Removes every system change still registered (routes, host routes) when
// the process is interrupted or terminated, then lets it end: on Windows on
// every console control event that ends it (Ctrl-C, Ctrl-Break, closing the
// console, logoff, shutdown), elsewhere on SIGINT and SIGTERM.
void release_system_changes_on_termination(const asio::any_io_executor& ex);

// The Windows console handler's action: removes every system change before
// returning, since the process ends as soon as it has returned.
void release_before_console_end(platform::ConsoleEvent event);

}  // namespace velt::client
