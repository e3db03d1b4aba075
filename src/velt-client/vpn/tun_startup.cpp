#include "velt/client/vpn/tun_startup.hpp"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "direct_udp.hpp"
#include "tcp_flows.hpp"
#include "udp_dispatcher.hpp"
#include "velt/base/output.hpp"
#include "velt/base/task_end.hpp"
#include "velt/base/worker_threads.hpp"
#include "velt/client/game/policy_log.hpp"
#include "velt/client/upstream/server_addr.hpp"
#include "velt/net/asio_addr.hpp"
#include "velt/platform/link_settings.hpp"
#include "velt/tun/channel_stream.hpp"
#include "velt/tun/device.hpp"
#include "velt/tun/gateway_egress.hpp"
#include "velt/tun/ingress.hpp"
#include "velt/tun/system_changes.hpp"
#include "velt/tun/system_routes.hpp"
#include "velt/tun/tcp_connection_table.hpp"

namespace velt::client {
namespace {

auto report_end(const char* task) {
  return [task](std::exception_ptr e) {
    if (e) base::report_unexpected_end(task, e);
  };
}

// Gateway discovery as a job on the route-command threads; a failed job is
// an error. The job hands the address over as a number (0 for none).
asio::awaitable<base::Result<std::optional<asio::ip::address_v4>, base::IoError>> discover_gateway(
    const tun::RouteSystem& routes) {
  auto found = co_await tun::run_blocking_job(routes.workers, [routes]() -> std::uint32_t {
    auto gateway = tun::task_route_print_gateway(routes);
    return gateway ? gateway->to_uint() : 0;
  });
  if (!found.ok()) co_return base::err(std::move(found).error());
  std::optional<asio::ip::address_v4> gateway;
  if (*found != 0) gateway = asio::ip::address_v4(*found);
  co_return gateway;
}

// The adapter's writer tasks go to the workers of the set `ex` runs on.
base::Result<tun::TunDevice, tun::DeviceError> open_adapter(const TunSystem& system, std::string_view name,
                                                            bool create_first, const asio::any_io_executor& ex) {
  if (system.driver) return tun::open_adapter_device(*system.driver, name, create_first, ex);
  return tun::open_adapter_device(name, create_first, ex);
}

// What the adapter keeps for its life: the guard of its routes, released
// first, then the one that leaves the device as it was found.
struct AdapterGuards {
  tun::UndoGuard link;
  std::optional<tun::RouteGuard> routes;
};

// Gives the system's device the MTU.
void apply_adapter_mtu(const TunConfig& tun, std::uint32_t interface_index, std::uint16_t mtu) {
  if (!platform::set_link_mtu(tun.interface_name, interface_index, mtu)) {
    base::err_fmt("warn: tun: could not set the MTU of adapter `{}` to {}", tun.interface_name, mtu);
  }
}

// A device that was there before the client opened it (`found`) is left at
// the end as it was then: its link state, MTU and addresses.
tun::UndoGuard keep_adapter_as_found(const TunConfig& tun, const std::optional<platform::LinkSettings>& found) {
  if (!found) return {};
  return tun::UndoGuard([name = tun.interface_name, was = *found] { platform::restore_link_settings(name, was); });
}

void print_active_line(const TunConfig& tun, std::uint16_t mtu) {
  base::out_fmt("velt-tun: Tidewater adapter `{}` active (MTU {})", tun.interface_name, mtu);
}

// A client that was killed outright leaves its server and bypass routes
// through the gateway behind, and adding one that exists fails: each goes
// first (a route that is not there is no failure).
void remove_leftover_gateway_routes(const tun::RouteSystem& routes, const tun::RoutePlan& plan) {
  const std::string gateway = plan.gateway.to_string();
  for (const auto& server : plan.servers) {
    if (server.is_v4()) (void)tun::route_delete(routes, server.to_string() + "/32", gateway);
  }
  for (const auto& block : plan.bypass_routes) (void)tun::route_delete(routes, block, gateway);
}

}  // namespace

std::uint16_t tun_mtu(const TunConfig& tun) { return tun.mtu == 0 ? kDefaultTunMtu : tun.mtu; }

std::uint8_t tun_prefix_len(std::string_view address) {
  constexpr std::uint8_t kDefault = 24;
  const auto slash = address.find('/');
  if (slash == std::string_view::npos) return kDefault;
  std::string_view digits = address.substr(slash + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefault;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 255) return kDefault;
  return static_cast<std::uint8_t>(value);
}

std::vector<asio::ip::address> tun_server_addresses(const RuntimeConfig& config) {
  std::vector<asio::ip::address> out;
  for (const auto& upstream : config.upstreams) {
    for (const auto& pinned : upstream.pinned_addrs) {
      const auto ip = net::to_asio_address(pinned.ip);
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
  }
  return out;
}

asio::awaitable<base::Result<tun::RouteGuard, RouteSetupFailure>> setup_tun_routes(
    const TunConfig& tun, std::vector<asio::ip::address> servers, std::vector<asio::ip::address> dns_servers,
    const TunSystem& system, std::uint32_t interface_index) {
  auto gateway = co_await discover_gateway(system.routes);
  if (!gateway.ok()) {
    base::err_fmt("tun: route setup failed: gateway discovery task failed: {}", gateway.error().display());
    co_return base::err(RouteSetupFailure{});
  }
  if (!*gateway) {
    base::err_line("tun: route setup failed: could not discover physical default gateway");
    co_return base::err(RouteSetupFailure{});
  }
  const auto address = tun::parse_cidr_address(tun.address);
  if (!address) {
    base::err_fmt("tun: route setup failed: invalid TUN address `{}`", tun.address);
    co_return base::err(RouteSetupFailure{});
  }
  tun::RoutePlan plan{std::move(servers), tun.bypass_routes, std::move(dns_servers), tun.interface_name,
                      **gateway,          *address,          tun_prefix_len(tun.address), interface_index};
  // One blocking step on the route-command threads, not on this task's.
  auto apply = [routes = system.routes, plan = std::move(plan), polling = system.polling]() mutable {
    remove_leftover_gateway_routes(routes, plan);
    return tun::apply_tun_routes(routes, std::move(plan), polling);
  };
  auto joined = co_await tun::run_blocking_job(system.routes.workers, std::move(apply));
  if (!joined.ok()) co_return base::err(RouteSetupFailure{tun::TunError::io(std::move(joined).error())});
  auto applied = std::move(joined).value();
  if (!applied.ok()) {
    co_return base::err(RouteSetupFailure{std::move(applied).error()});
  }
  base::out_fmt("velt-tun: routes applied (gateway {})", (**gateway).to_string());
  co_return std::move(applied).value();
}

namespace {

// The physical gateway for the flows' direct connections; nothing when
// discovery finds none or fails (VPN mode starts without it).
asio::awaitable<std::optional<asio::ip::address_v4>> find_gateway_if_any(const tun::RouteSystem& routes) {
  auto found = co_await discover_gateway(routes);
  if (!found.ok()) co_return std::nullopt;
  co_return *found;
}

// The handles every flow task of VPN mode shares: the start-up handles, the
// context's clock, threads, warnings, counters and resolver, and the
// game-policy decision-line log, which lives as long as they do.
std::shared_ptr<TunFlowContext> make_flow_context(const TunConfig& tun, const TunModeHandles& handles,
                                                  const TunSystem& system, StartupContext& startup,
                                                  std::optional<asio::ip::address_v4> gateway) {
  struct FlowContextHome {
    FlowContextHome(base::Clock& clock, game::GameUdpRefusals& refusals) : policy_log(clock, refusals) {}
    game::GamePolicyLog policy_log;
    std::optional<TunFlowContext> context;
  };
  obs::Observations& observations = startup.observations();
  auto home = std::make_shared<FlowContextHome>(startup.clock(), observations.game_udp_refusals);
  home->context.emplace(TunFlowContext{
      .config = handles.config,
      .upstream_table = handles.upstream_table,
      .rule_set = handles.rule_set,
      .fake_ips = handles.fake_ips,
      .owner_resolver =
          system.make_owner_resolver ? system.make_owner_resolver() : new_owner_process_resolver(startup.clock()),
      .physical_gateway = gateway,
      .split_direct = tun.split_direct,
      .classifiers = system.classifiers,
      .clock = startup.clock(),
      .warnings = startup.warnings(),
      .policy_log = home->policy_log,
      .counters = observations.counters,
      .server_names = startup.server_names(),
      .route_system = system.routes,
      .direct_routes = std::make_shared<DirectRouteLeaseTable>(system.routes, startup.clock(), system.routes.workers,
                                                               *system.classifiers),
      .direct_dns = startup.direct_dns(),
      .owner_lookups = startup.owner_lookups(),
  });
  return std::shared_ptr<TunFlowContext>(home, &*home->context);
}

// The open adapter and what undoes its changes.
struct OpenAdapter {
  tun::TunDevice device;
  std::shared_ptr<AdapterGuards> guards;
};

// Gives the system's own device the MTU (a test's driver has no device) and
// prints the active line.
void ready_adapter(const TunConfig& tun, const TunSystem& system, const tun::TunDevice& device, std::uint16_t mtu) {
  if (!system.driver) apply_adapter_mtu(tun, device.interface_index, mtu);
  print_active_line(tun, mtu);
}

// Opens the adapter by the open-or-create rule and readies it; a device
// that was there before is left at the end as it was found. Nothing when it
// cannot be opened (reported).
std::optional<OpenAdapter> open_first_adapter(const TunConfig& tun, const TunSystem& system, std::uint16_t mtu,
                                              const asio::any_io_executor& ex) {
  const auto found = !system.driver ? platform::read_link_settings(tun.interface_name) : std::nullopt;
  auto device = open_adapter(system, tun.interface_name, false, ex);
  if (!device.ok()) {
    base::err_fmt("tun: failed to open WinTun adapter `{}`: {}", tun.interface_name, device.error().display());
    return std::nullopt;
  }
  OpenAdapter adapter{std::move(device).value(), std::make_shared<AdapterGuards>()};
  adapter.guards->link = keep_adapter_as_found(tun, found);
  ready_adapter(tun, system, adapter.device, mtu);
  return adapter;
}

// The adapter's routes (pinned servers, bypass blocks, DNS servers). When
// the system never lists the adapter, it is created afresh (replacing
// `device`, readied again) and route set-up is tried once more. Any other
// failure is reported and VPN mode goes on without managed routes (no
// guard). Nothing when the adapter could not be recreated (reported): VPN
// mode does not start.
asio::awaitable<std::optional<std::optional<tun::RouteGuard>>> route_adapter(
    const TunConfig& tun, const TunSystem& system, const RuntimeConfig& config, std::uint16_t mtu,
    tun::TunDevice& device, const asio::any_io_executor& ex) {
  using Routed = std::optional<tun::RouteGuard>;
  const std::vector<asio::ip::address> servers = tun_server_addresses(config);
  std::vector<asio::ip::address> dns_servers;
  for (const auto& ip : tun.dns_servers) dns_servers.push_back(net::to_asio_address(ip));
  const auto report = [](const RouteSetupFailure& failure) {
    if (failure.error) {
      base::err_fmt("tun: route setup failed, continuing without managed routes: {}", failure.error->display());
    }
  };

  auto first = co_await setup_tun_routes(tun, servers, dns_servers, system, device.interface_index);
  if (first.ok()) co_return Routed(std::move(first).value());
  if (!first.error().adapter_missing()) {
    report(first.error());
    co_return Routed();
  }
  base::err_fmt("tun: {}; recreating the WinTun adapter and retrying route setup", first.error().error->display());
  device.release();
  auto recreated = open_adapter(system, tun.interface_name, true, ex);
  if (!recreated.ok()) {
    base::err_fmt("tun: route setup failed: could not recreate WinTun adapter `{}`: {}", tun.interface_name,
                  recreated.error().display());
    co_return std::nullopt;
  }
  device = std::move(recreated).value();
  ready_adapter(tun, system, device, mtu);
  auto second = co_await setup_tun_routes(tun, servers, dns_servers, system, device.interface_index);
  if (second.ok()) co_return Routed(std::move(second).value());
  report(second.error());
  co_return Routed();
}

// The two flow tasks: the TCP-flow acceptor and the UDP dispatcher.
void start_flow_tasks(const asio::any_io_executor& ex, tun::TcpFlowReceiver tcp_flows,
                      tun::UdpDatagramReceiver datagrams, std::shared_ptr<const TunFlowContext> context,
                      std::shared_ptr<tun::TunPacketIo> packet_io) {
  asio::co_spawn(ex, run_tcp_flow_acceptor(std::move(tcp_flows), context), report_end("tun tcp flow acceptor"));
  asio::co_spawn(ex, run_udp_dispatcher(std::move(datagrams), std::move(context), std::move(packet_io)),
                 report_end("tun udp dispatcher"));
}

// The ingress loop over the adapter, with the table of the adapter's TCP
// connections; it keeps the adapter and its guards.
void start_ingress_loop(const asio::any_io_executor& ex, OpenAdapter adapter,
                        std::shared_ptr<tun::TunPacketIo> packet_io, tun::TcpFlowSender tcp_flows,
                        tun::UdpDatagramSender datagrams, std::uint16_t mtu, StartupContext& startup) {
  tun::IngressLoopArgs args;
  args.route_guard = std::move(adapter.guards);
  const bool completes_checksums = adapter.device.session && adapter.device.session->completes_checksums();
  args.device = std::move(adapter.device);
  args.io = packet_io;
  args.forwarded_lane = tun::make_forwarded_lane();
  // The connections' segments go straight onto the adapter's lanes, a
  // connection keeping to one: each lane's writer takes them in
  // batches and joins each connection's run of segments into one long
  // packet, with no task in between to move them from one queue to the
  // next.
  auto tcp = std::make_shared<tun::TcpConnectionTable>(packet_io->lanes, std::move(tcp_flows), mtu,
                                                       startup.clock());
  // Where the system completes the TCP checksums, the segments go without
  // them: no payload byte is summed here.
  tcp->set_checksum_partial(completes_checksums);
  args.tcp = std::move(tcp);
  args.udp_datagrams = std::move(datagrams);
  // The loop takes every captured packet: it gets a worker of its own where
  // there is one to spare (it claims it), away from the first upstream
  // connections, whose readers are the busiest threads of a download.
  asio::co_spawn(base::next_home(ex, base::Resident::Adapter),
                 tun::tun_ingress_loop(std::move(args), startup.clock(), startup.observations().counters),
                 report_end("tun ingress loop"));
}

}  // namespace

asio::awaitable<void> start_tun_mode(TunConfig tun, TunModeHandles handles, TunSystem system, StartupContext& startup) {
  const auto ex = co_await asio::this_coro::executor;
  const std::uint16_t mtu = tun_mtu(tun);

  const std::optional<asio::ip::address_v4> gateway = co_await find_gateway_if_any(system.routes);
  auto context = make_flow_context(tun, handles, system, startup, gateway);
  auto [tcp_flows_tx, tcp_flows_rx] = tun::tcp_flow_channel();
  auto [datagrams_tx, datagrams_rx] = tun::udp_datagram_channel();

  auto adapter = open_first_adapter(tun, system, mtu, ex);
  if (!adapter) co_return;
  auto routed = co_await route_adapter(tun, system, *handles.config, mtu, adapter->device, ex);
  if (!routed) co_return;
  adapter->guards->routes = std::move(*routed);

  auto packet_io = std::make_shared<tun::TunPacketIo>(std::move(adapter->device.io));
  start_flow_tasks(ex, std::move(tcp_flows_rx), std::move(datagrams_rx), std::move(context), packet_io);
  start_ingress_loop(ex, std::move(*adapter), std::move(packet_io), std::move(tcp_flows_tx), std::move(datagrams_tx),
                     mtu, startup);
}

void clean_stale_tun_routes(const TunConfig& tun, const tun::RouteSystem& routes) {
  const auto address = tun::parse_cidr_address(tun.address);
  if (!address) {
    base::err_fmt("warn: [tun].address `{}` could not be parsed for stale-route cleanup; leaving existing "
                  "half-default routes untouched",
                  tun.address);
    return;
  }
  tun::cleanup_stale_split_routes(routes, *address, tun.interface_name);
}

namespace {

asio::awaitable<void> release_on_signal() {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  const int sig = co_await signals.async_wait(asio::use_awaitable);
  tun::release_all_system_changes();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void release_before_console_end(platform::ConsoleEvent event) {
  tun::release_all_system_changes(platform::console_end_patience(event));
  std::fflush(nullptr);
}

void release_system_changes_on_termination(const asio::any_io_executor& ex) {
  // Where the console's events end the process they are the whole watch: a
  // C runtime signal handler on top would take Ctrl-C from the console
  // handler.
  if (platform::on_console_end(release_before_console_end)) return;
  asio::co_spawn(ex, release_on_signal(), report_end("termination watch"));
}

}  // namespace velt::client
