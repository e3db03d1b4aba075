/*
 * Starts the split-DNS server: it checks the listen address, fills the shared resolver state,
 * binds a UDP and a TCP socket to the same address and hands everything to the server. When real
 * DNS for direct names is on and a physical gateway is found, the state also gets a sink that
 * installs host routes through that gateway. The platform structure supplies the gateway lookup,
 * the route installer and the executor for blocking work, so none of these is fixed in the
 * start-up code.
 */
#include "velt/client/app/split_dns_startup.hpp"

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "velt/base/output.hpp"
#include "velt/base/strand.hpp"
#include "velt/client/upstream/server_addr.hpp"
#include "velt/dns/dns_server.hpp"
#include "velt/platform/listener_address.hpp"
#include "velt/platform/udp_socket.hpp"
#include "velt/tun/gateway_egress.hpp"
#include "velt/tun/system_changes.hpp"
#include "velt/tun/system_routes.hpp"

namespace velt::client {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

// Takes the function by value, so the coroutine frame owns it while it runs on the other executor.
asio::awaitable<std::optional<asio::ip::address_v4>> run_gateway_lookup(
    std::function<std::optional<asio::ip::address_v4>()> find) {
  co_return find();
}

// The physical gateway, looked up on the blocking executor; nothing when
// there is no lookup, it finds none, or it fails.
asio::awaitable<std::optional<asio::ip::address_v4>> physical_gateway(const SplitDnsPlatform& platform) {
  // All three are needed: the lookup runs on `blocking`, and a gateway is of use only with an
  // installer for the sink.
  if (!platform.find_physical_gateway || !platform.host_routes || !platform.blocking) co_return std::nullopt;
  try {
    co_return co_await asio::co_spawn(platform.blocking, run_gateway_lookup(platform.find_physical_gateway),
                                      asio::use_awaitable);
  } catch (const std::exception&) {
    // A failed lookup is a lookup without a gateway: no sink, no line.
  }
  co_return std::nullopt;
}

// One installed host route; deleting it deletes the route.
class SystemInstalledRoute final : public dns::InstalledRoute {
 public:
  explicit SystemInstalledRoute(tun::HostRoute route) : route_(std::move(route)) {}

 private:
  // Held only for its lifetime; nothing reads it.
  tun::HostRoute route_;
};

class SystemHostRoutes final : public dns::HostRouteInstaller {
 public:
  explicit SystemHostRoutes(tun::RouteSystem routes) : routes_(std::move(routes)) {}

  base::Result<std::unique_ptr<dns::InstalledRoute>, dns::HostRouteFailure> add_host_route(
      const std::string& destination, const asio::ip::address_v4& gateway) override {
    auto added = tun::add_host_route(routes_, destination, gateway);
    if (!added.ok()) {
      // The failure records whether system changes were being released at that moment, along with
      // the error text.
      return base::err(dns::HostRouteFailure{added.error().debug(), tun::system_changes_releasing()});
    }
    return std::unique_ptr<dns::InstalledRoute>(std::make_unique<SystemInstalledRoute>(std::move(added).value()));
  }

 private:
  tun::RouteSystem routes_;
};

}  // namespace

// The lookup captures a copy of `routes`, so it does not depend on the caller's object. The route
// system's workers serve as the blocking executor.
SplitDnsPlatform system_split_dns_platform(const tun::RouteSystem& routes) {
  return SplitDnsPlatform{
      .find_physical_gateway = [routes] { return tun::task_route_print_gateway(routes); },
      .host_routes = std::make_shared<SystemHostRoutes>(routes),
      .blocking = routes.workers,
  };
}

// A bad listen address or a UDP socket that cannot be bound fails the start-up; a TCP failure only
// turns TCP off. Success means that the server has been started, not that it has finished.
asio::awaitable<base::Result<void, AppError>> start_split_dns(const DnsConfig& config,
                                                              std::shared_ptr<const routing::RuleSet> rules,
                                                              std::shared_ptr<dns::FakeIpPool> fake_ips,
                                                              base::Clock& clock, SplitDnsPlatform platform) {
  // Copied into the coroutine frame, so the settings stay valid across the suspension for the
  // gateway lookup.
  const DnsConfig dns = config;
  const auto listen = net::parse_socket_addr(dns.listen);
  if (!listen) {
    co_return base::err(
        AppError::message(fmt::format("dns.listen is not a valid socket address: {}", net::kInvalidSocketAddrSyntax)));
  }

  auto state = std::make_shared<dns::SplitDnsState>(clock);
  state->geo_local_suffixes = dns.geo_local_suffixes;
  state->rule_set = std::move(rules);
  state->fake_ips = std::move(fake_ips);
  state->direct_resolver = std::make_shared<dns::UdpUpstreamResolver>(
      dns::direct_upstream_list(dns_server_endpoint(dns.upstream_direct)), clock);
  // Without suffixes no name can be matched as geo-local, so no second resolver is made.
  if (!dns.geo_local_suffixes.empty()) {
    state->geo_local_resolver = std::make_shared<dns::UdpUpstreamResolver>(
        dns::geo_local_upstream_list(dns_server_endpoint(dns.upstream_geo_local)), clock);
  }
  if (dns.split_direct_real_dns) {
    // Without a gateway `bypass_sink` stays unset and start-up goes on; `split_direct_real_dns` is
    // still passed to the state below.
    if (const auto gateway = co_await physical_gateway(platform)) {
      base::err_fmt("velt-dns: split-direct real DNS will pin host routes via {}", gateway->to_string());
      state->bypass_sink = std::make_shared<dns::BypassRouteSink>(platform.host_routes, *gateway, platform.blocking);
    }
  }
  state->fake_direct = dns.fake_direct;
  state->split_direct_real_dns = dns.split_direct_real_dns;

  const auto ex = co_await asio::this_coro::executor;
  const udp::endpoint udp_ep = *dns_server_endpoint(dns.listen);
  // The receive loop and every reply share the socket: one strand for all.
  auto udp_socket = std::make_shared<udp::socket>(base::make_strand_on(ex));
  std::error_code ec;
  platform::open_udp_socket(*udp_socket, udp_ep.protocol(), ec);
  // Address use has to be set between open and bind to affect the bind. Each step runs only while
  // `ec` is clear, so the first error is the one reported.
  if (!ec) platform::set_listener_address_use(*udp_socket, ec);
  if (!ec) udp_socket->bind(udp_ep, ec);
  if (ec) co_return base::err(AppError(base::IoError::from_error_code(ec)));

  // Optional so that a failed listener can be dropped: the server then receives an empty value and
  // serves UDP alone.
  std::optional<tcp::acceptor> tcp_listener(std::in_place, ex);
  const tcp::endpoint tcp_ep(udp_ep.address(), udp_ep.port());
  tcp_listener->open(tcp_ep.protocol(), ec);
  if (!ec) platform::set_listener_address_use(*tcp_listener, ec);
  if (!ec) tcp_listener->bind(tcp_ep, ec);
  if (!ec) tcp_listener->listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) {
    base::err_fmt("velt-dns: TCP listener disabled on {}: {}", listen->to_string(),
                  base::IoError::from_error_code(ec).display());
    tcp_listener.reset();
  }

  // The state must be complete by now, because ownership of it and both sockets passes to the
  // server here.
  dns::run_dns_server(std::move(udp_socket), std::move(tcp_listener), std::move(state));
  base::out_fmt("velt-dns: split-DNS resolver listening on {}", listen->to_string());
  co_return base::Result<void, AppError>();
}

}  // namespace velt::client
