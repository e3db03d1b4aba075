#pragma once
// The shared handles every VPN flow task receives. Nothing in it changes
// after VPN start-up except what the shared objects themselves hold.

#include <memory>
#include <optional>

#include <asio/ip/address_v4.hpp>
#include <asio/any_io_executor.hpp>

#include "velt/base/clock.hpp"
#include "velt/base/warn_throttled.hpp"
#include "velt/client/game/policy_log.hpp"
#include "velt/client/game/traffic_classifiers.hpp"
#include "velt/client/routing/owner_process.hpp"
#include "velt/client/config/runtime_config.hpp"
#include "velt/client/upstream/server_addr.hpp"
#include "velt/client/upstream/upstream_pool.hpp"
#include "velt/dns/fake_ip_pool.hpp"
#include "velt/obs/transport_counters.hpp"
#include "velt/routing/rule_set.hpp"
#include "velt/tun/system_routes.hpp"

namespace velt::client {

class DirectRouteLeaseTable;

struct TunFlowContext {
  std::shared_ptr<const RuntimeConfig> config;
  std::shared_ptr<const UpstreamTable> upstream_table;
  std::shared_ptr<const routing::RuleSet> rule_set;
  std::shared_ptr<dns::FakeIpPool> fake_ips;
  std::shared_ptr<OwnerProcessResolver> owner_resolver;
  // Found at start-up; absent when discovery found none or failed.
  std::optional<asio::ip::address_v4> physical_gateway;
  bool split_direct = false;

  // Seams: the traffic tests, the clock of every wait, the keyed warnings,
  // the game-policy decision lines (with the refusal count), the counters of
  // what the flows move, the resolver of direct names, and the system's
  // route commands for connections through the physical gateway (their own
  // threads in RouteSystem::workers).
  const TrafficClassifiers* classifiers = &plain_traffic_classifiers();
  base::Clock& clock;
  base::ThrottledWarnings& warnings;
  game::GamePolicyLog& policy_log;
  obs::TransportCounters& counters;
  std::shared_ptr<ServerNameResolver> server_names;
  tun::RouteSystem route_system;
  // The host-route leases of direct UDP.
  std::shared_ptr<DirectRouteLeaseTable> direct_routes;
  // The threads of direct name queries (apart from route commands: a silent
  // direct DNS server never holds up a route command) and of owner lookups.
  // Direct connects are asynchronous and occupy no thread.
  asio::any_io_executor direct_dns;
  asio::any_io_executor owner_lookups;
};

}  // namespace velt::client
