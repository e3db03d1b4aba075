/*
 * Points the system's traffic at the tunnel adapter and takes that back again. apply_tun_routes
 * sets the adapter's address, pins server and bypass routes to the existing gateway, sets DNS and
 * only then adds the routes that capture everything else. The routes it records go into a
 * RouteGuard, whose registered undo runs on release or destruction. cleanup_stale_split_routes
 * works without a guard, from the system's own route listings, to remove what an earlier run left
 * behind.
 */
#include "velt/tun/route_plan.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include "velt/base/io_error.hpp"
#include "velt/base/output.hpp"

namespace velt::tun {
namespace {

using platform::OutputMode;
using platform::RouteChange;

// The two halves together cover all of IPv4, and a /1 wins over a /0 by longest prefix, so the
// existing default route can stay in place untouched. The IPv6 pair below splits its address space
// in the same way.
constexpr std::array<std::string_view, 2> kHalfDefaults = {"0.0.0.0/1", "128.0.0.0/1"};
constexpr std::array<std::string_view, 2> kIpv6Halves = {"::/1", "8000::/1"};

// Polls the interface listing until the adapter shows up in it.
std::optional<platform::InterfaceRef> find_adapter(const RouteSystem& sys, std::string_view name,
                                                   const InterfacePolling& polling) {
  // A listing that fails counts as an attempt like one without the adapter. The pause comes only
  // between attempts: 3 attempts make 2 pauses.
  for (int attempt = 1; attempt <= polling.attempts; ++attempt) {
    auto listing = sys.runner.run(sys.commands.list_interfaces(), OutputMode::Keep);
    if (listing) {
      if (auto ref = sys.commands.find_interface(listing->output, name)) return ref;
    }
    if (attempt < polling.attempts) {
      if (polling.sleep) {
        polling.sleep(polling.pause);
      } else {
        std::this_thread::sleep_for(polling.pause);
      }
    }
  }
  return std::nullopt;
}

// Runs the command naming the interface by index, then once more by alias.
template <typename Build>
base::Result<void, TunError> run_with_alias_retry(const RouteSystem& sys, Build build) {
  // No command from the builder means there is nothing to do, which counts as success. When both
  // runs fail, the caller gets the error of the first one, by index.
  const std::optional<platform::Command> by_index = build(false);
  if (!by_index) return {};
  auto first = run_command(sys, *by_index);
  if (first) return first;
  const std::optional<platform::Command> by_alias = build(true);
  if (by_alias && run_command(sys, *by_alias)) return {};
  return first;
}

void remove_ipv6_blackhole(const RouteSystem& sys) {
  for (auto prefix : kIpv6Halves) (void)sys.runner.run(sys.commands.ipv6_blackhole(RouteChange::Delete, prefix), OutputMode::Discard);
}

}  // namespace

RouteGuard::RouteGuard(const RouteSystem& sys, std::vector<ManagedRoute> routes, RoutePlan plan, bool ipv6_blackhole)
    : routes_(std::move(routes)), plan_(std::move(plan)), ipv6_blackhole_(ipv6_blackhole) {
  // The undo holds its own copies and never refers to the guard, so the guard can be moved while
  // registered. It copies the member routes_ because the parameter has already been moved from; it
  // is mutable because remove_managed_routes empties the list it is given.
  token_ = register_system_change([sys, routes = routes_, blackhole = ipv6_blackhole_]() mutable {
    remove_managed_routes(sys, routes);
    if (blackhole) remove_ipv6_blackhole(sys);
  });
}

RouteGuard::RouteGuard(RouteGuard&& other) noexcept
    : routes_(std::move(other.routes_)),
      plan_(std::move(other.plan_)),
      ipv6_blackhole_(other.ipv6_blackhole_),
      token_(other.token_) {
  // Token 0 means the guard holds no registered change, so destroying the moved-from guard undoes
  // nothing.
  other.token_ = 0;
  other.routes_.clear();
  other.ipv6_blackhole_ = false;
}

RouteGuard& RouteGuard::operator=(RouteGuard&& other) noexcept {
  if (this != &other) {
    // The routes this guard already holds must be undone before its token is overwritten, or
    // nothing here could reach their undo any more. The self-check above keeps a self-assignment
    // from undoing its own routes.
    release();
    routes_ = std::move(other.routes_);
    plan_ = std::move(other.plan_);
    ipv6_blackhole_ = other.ipv6_blackhole_;
    token_ = other.token_;
    other.token_ = 0;
    other.routes_.clear();
    other.ipv6_blackhole_ = false;
  }
  return *this;
}

RouteGuard::~RouteGuard() { release(); }

void RouteGuard::release() {
  routes_.clear();
  ipv6_blackhole_ = false;
  if (token_ == 0) return;
  // The undo is taken out of the registry before it runs, and an empty result leaves nothing to do
  // here. Clearing the token first makes repeated calls harmless, such as an explicit release
  // followed by the destructor.
  auto undo = take_system_change(token_);
  token_ = 0;
  if (undo) undo();
}

base::Result<RouteGuard, TunError> apply_tun_routes(const RouteSystem& sys, RoutePlan plan,
                                                    const InterfacePolling& polling) {
  // Under way until the guard is registered: a release that begins meanwhile
  // waits for it, then removes what it installed.
  auto work = begin_system_change_install();
  if (!work) {
    return base::err(system_changes_released_error());
  }
  // The index the adapter open resolved and the configured name are what
  // the system's commands know the interface by; the listing is read only
  // when the index is unknown.
  const auto ref = plan.interface_index != 0
                       ? std::optional<platform::InterfaceRef>(platform::InterfaceRef{
                             std::to_string(plan.interface_index), plan.interface_name})
                       : find_adapter(sys, plan.interface_name, polling);
  if (!ref) return base::err(TunError::adapter_missing(plan.interface_name));
  base::err_fmt("[routes] using Windows interface {} alias `{}`", ref->index, ref->alias);

  // A failure here can return directly, since no route has been recorded yet.
  VELT_TRY(run_with_alias_retry(sys, [&](bool by_alias) -> std::optional<platform::Command> {
    return sys.commands.set_address(*ref, by_alias, plan.tun_address, plan.prefix_len);
  }));
  // Status commands: what they print ("Ok.") is not the client's to show.
  if (auto profile = sys.commands.network_profile(*ref)) (void)sys.runner.run(*profile, OutputMode::Discard);

  const std::string gateway = plan.gateway.to_string();
  std::vector<ManagedRoute> routes;
  // Every failure from here on removes the routes recorded so far.
  const auto fail = [&](TunError error) {
    remove_managed_routes(sys, routes);
    return base::err(std::move(error));
  };
  // A route is recorded only after its add succeeded, so the rollback never deletes one that this
  // call did not install.
  const auto add_via_gateway = [&](std::string dest) -> base::Result<void, TunError> {
    VELT_TRY(route_add(sys, dest, gateway));
    routes.push_back({std::move(dest), gateway, std::nullopt});
    return {};
  };

  // These host routes must be in place before the half defaults: a /32 wins over a /1, so traffic
  // to the servers keeps using the gateway instead of entering the tunnel. IPv6 servers get no
  // route.
  for (const auto& server : plan.servers) {
    if (!server.is_v4()) continue;
    if (auto added = add_via_gateway(server.to_string() + "/32"); !added) return fail(std::move(added).error());
  }
  for (const auto& block : plan.bypass_routes) {
    if (auto added = add_via_gateway(block); !added) return fail(std::move(added).error());
  }

  // The gateway routes are already installed at this point, so even this plain input check has to
  // leave through `fail`.
  if (plan.dns_servers.empty()) {
    return fail(TunError::io(
        base::IoError::custom(base::IoErrorKind::InvalidInput, "TUN mode requires at least one DNS server")));
  }
  // Only the first two servers are used; the first is set as primary and any further ones are
  // ignored.
  for (std::size_t i = 0; i < std::min<std::size_t>(2, plan.dns_servers.size()); ++i) {
    if (auto set = netsh_set_dns(sys, *ref, plan.dns_servers[i], i == 0); !set) return fail(std::move(set).error());
  }

  const std::string interface = sys.commands.route_interface(*ref);
  for (auto prefix : kHalfDefaults) {
    if (auto added = netsh_add_route(sys, prefix, interface); !added) return fail(std::move(added).error());
    routes.push_back({std::string(prefix), "0.0.0.0", interface});
  }

  // A failed IPv6 add is only logged and does not undo the IPv4 routes. The guard is told `true`
  // regardless, so its undo tries to delete both halves.
  add_ipv6_blackhole(sys);
  return RouteGuard(sys, std::move(routes), std::move(plan), true);
}

void remove_managed_route(const RouteSystem& sys, const ManagedRoute& route) {
  if (route.gateway == "0.0.0.0" && route.interface) {
    (void)netsh_delete_route(sys, route.dest, *route.interface);
  } else {
    (void)route_delete(sys, route.dest, route.gateway);
  }
}

void remove_managed_routes(const RouteSystem& sys, std::vector<ManagedRoute>& routes) {
  // The list is emptied before the first delete, so a second call on the same list removes
  // nothing. Failed deletes are ignored and the remaining routes are still tried.
  const auto taken = std::move(routes);
  routes.clear();
  for (const auto& route : taken) remove_managed_route(sys, route);
}

base::Result<void, TunError> netsh_add_route(const RouteSystem& sys, std::string_view prefix,
                                             std::string_view interface) {
  return run_command(sys, sys.commands.onlink_route(RouteChange::Add, prefix, interface));
}

base::Result<void, TunError> netsh_delete_route(const RouteSystem& sys, std::string_view prefix,
                                                std::string_view interface) {
  return run_command(sys, sys.commands.onlink_route(RouteChange::Delete, prefix, interface));
}

base::Result<void, TunError> netsh_set_dns(const RouteSystem& sys, const platform::InterfaceRef& ref,
                                           const asio::ip::address& server, bool primary) {
  return run_with_alias_retry(sys, [&](bool by_alias) { return sys.commands.set_dns(ref, by_alias, server, primary); });
}

void add_ipv6_blackhole(const RouteSystem& sys) {
  for (auto prefix : kIpv6Halves) {
    auto ran = sys.runner.run(sys.commands.ipv6_blackhole(RouteChange::Add, prefix), OutputMode::Discard);
    if (!ran) base::err_fmt("[routes] IPv6 blackhole add {} failed: {}", prefix, ran.error().display());
  }
}

void cleanup_stale_split_routes(const RouteSystem& sys, const asio::ip::address_v4& adapter_address,
                                std::string_view interface_name) {
  auto listing = sys.runner.run(sys.commands.list_routes(), OutputMode::Keep);
  if (!listing) return;
  std::vector<platform::StaleRoute> stale;
  for (auto& row : sys.commands.find_stale_routes(listing->output, adapter_address, interface_name)) {
    // Equal rows are kept once, so each stale route is deleted a single time.
    if (std::find(stale.begin(), stale.end(), row) == stale.end()) stale.push_back(std::move(row));
  }
  for (const auto& row : stale) {
    // An on-link row is tried with both delete commands, any other row with the second alone;
    // neither result is looked at.
    if (row.gateway == "0.0.0.0") (void)netsh_delete_route(sys, row.prefix, interface_name);
    (void)route_delete(sys, row.prefix, row.gateway);
  }
  // The IPv6 black hole of a run that was killed outright: left in place it
  // keeps IPv6 cut off, and adding it again fails.
  const auto list6 = sys.commands.list_ipv6_routes();
  if (!list6) return;
  auto listing6 = sys.runner.run(*list6, OutputMode::Keep);
  if (!listing6) return;
  for (const auto& prefix : sys.commands.find_stale_ipv6_blackholes(listing6->output)) {
    (void)run_command(sys, sys.commands.ipv6_blackhole(RouteChange::Delete, prefix));
  }
}

std::optional<asio::ip::address_v4> parse_cidr_address(std::string_view text) {
  const std::string_view address = text.substr(0, text.find('/'));
  // 15 characters is the longest dotted form, four groups of three digits and three dots.
  if (address.size() > 15) return std::nullopt;
  return platform::parse_dotted_ipv4(address);
}

}  // namespace velt::tun
