#pragma once
// The split-DNS step of run-mode start-up: resolvers, the optional bypass
// route sink, the UDP and TCP binds on `[dns].listen`, and the server tasks.

#include <functional>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>

#include "velt/base/result.hpp"
#include "velt/client/config/app_error.hpp"
#include "velt/client/config/client_config.hpp"
#include "velt/dns/fake_ip_pool.hpp"
#include "velt/dns/split_dns.hpp"
#include "velt/routing/rule_set.hpp"
#include "velt/tun/system_routes.hpp"

namespace velt::client {

// What split DNS takes from the platform to pin bypass routes. Without a
// gateway lookup (or when it finds none) there is no bypass sink and real
// lookups go ahead without routes.
struct SplitDnsPlatform {
  // Blocking: runs on `blocking`.
  std::function<std::optional<asio::ip::address_v4>()> find_physical_gateway;
  std::shared_ptr<dns::HostRouteInstaller> host_routes;
  asio::any_io_executor blocking;
};

// The host's own: the gateway from the default-route listing, host routes
// through the system's route commands, run on the route-command threads of
// `routes`.
SplitDnsPlatform system_split_dns_platform(const tun::RouteSystem& routes);

// Builds the split-DNS state from the `[dns]` section, binds its sockets on
// the current executor and starts the server. Fails with "dns.listen is not
// a valid socket address: {}" or the UDP bind error; a failed TCP bind only
// prints "velt-dns: TCP listener disabled on {}: {}". `clock` times the
// resolvers' attempts and the listeners' limits.
asio::awaitable<base::Result<void, AppError>> start_split_dns(const DnsConfig& dns,
                                                              std::shared_ptr<const routing::RuleSet> rules,
                                                              std::shared_ptr<dns::FakeIpPool> fake_ips,
                                                              base::Clock& clock, SplitDnsPlatform platform = {});

}  // namespace velt::client
