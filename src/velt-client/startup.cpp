/*
 * Brings the client up from its configuration text and then serves the mixed inbound listener. The
 * text is parsed, validated and completed with looked-up server addresses, then frozen as a shared
 * constant from which rules, upstream table, control pipe, DNS server and VPN mode are built.
 * These parts share the same objects through shared pointers. Background work runs in spawned
 * tasks, while the start-up coroutine itself ends up in the accept loop.
 */
#include "velt/client/app/startup.hpp"

#include <exception>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "velt/base/clock.hpp"
#include "velt/base/output.hpp"
#include "velt/base/strand.hpp"
#include "velt/base/task_end.hpp"
#include "velt/base/worker_threads.hpp"
#include "velt/client/control/control_server.hpp"
#include "velt/client/control/status_document.hpp"
#include "velt/client/game/classifiers.hpp"
#include "velt/client/app/split_dns_startup.hpp"
#include "velt/client/upstream/establish.hpp"
#include "velt/client/upstream/server_addr.hpp"
#include "velt/client/upstream/upstream_pool.hpp"
#include "velt/client/upstream/warm_pool.hpp"
#include "velt/client/vpn/flow_context.hpp"
#include "velt/client/vpn/tun_startup.hpp"
#include "velt/net/asio_addr.hpp"
#include "velt/platform/accept_retry.hpp"
#include "velt/platform/listener_address.hpp"
#include "velt/platform/vpn_mode_claim.hpp"
#include "velt/routing/rule_set.hpp"
#include "velt/tun/gateway_egress.hpp"

namespace velt::client {
namespace {

using asio::ip::tcp;

// Each upstream's server address, looked up once, in configuration order; a
// failed lookup leaves the upstream to be resolved when it is first used.
asio::awaitable<void> pin_upstream_addresses(RuntimeConfig& config, std::shared_ptr<ServerNameResolver> names) {
  std::optional<std::string> resolver;
  if (config.dns && config.dns->upstream_direct) resolver = config.dns->upstream_direct;
  for (auto& upstream : config.upstreams) {
    auto found = co_await resolve_server_ipv4(names, upstream.server, resolver);
    if (!found.ok()) {
      base::err_fmt("warn: upstream `{}` startup DNS lookup failed ({}); falling back to live DNS on demand",
                    upstream.id, found.error().display());
    } else if (found->empty()) {
      base::err_fmt("warn: upstream `{}` resolved to no addresses during startup; falling back to live DNS on demand",
                    upstream.id);
    } else {
      upstream.pinned_addrs = std::move(found).value();
    }
  }
  // A second pass, so the pinned lines follow all lookup warnings and keep configuration order.
  for (const auto& upstream : config.upstreams) {
    if (!upstream.pinned_addrs.empty()) base::err_line(pinned_line(upstream));
  }
}

// The acceptor belongs to the executor of the calling coroutine. The first failing step leaves
// `ec` set, skips the rest and becomes the result.
asio::awaitable<base::Result<tcp::acceptor, base::IoError>> bind_mixed_listener(const net::SocketAddr& addr) {
  tcp::acceptor listener(co_await asio::this_coro::executor);
  const tcp::endpoint ep(net::to_asio_address(addr.ip), addr.port);
  std::error_code ec;
  listener.open(ep.protocol(), ec);
  if (!ec) platform::set_listener_address_use(listener, ec);
  if (!ec) listener.bind(ep, ec);
  if (!ec) listener.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) co_return base::err(base::IoError::from_error_code(ec));
  co_return listener;
}

}  // namespace

// The arguments must stay in the order of the names in the format string; a new setting goes into
// both at the same position.
std::string config_summary_line(const RuntimeConfig& c) {
  // A missing `tun` section and a disabled one both print as false.
  const bool tun_enabled = c.tun && c.tun->enabled;
  return fmt::format(
      "velt-client config: native_udp_enabled={}, canonical_session_enabled={}, "
      "native_udp_game_realtime_enabled={}, game_realtime_udp_over_tunnel={}, game_services_direct_by_default={}, "
      "turboplay_requires_explicit_opt_in={}, game_policy_version={}, native_udp_max_payload={}, "
      "native_udp_oversized_policy={}, game_p2p_fallback_policy={}, game_p2p_no_reply_packets={}, "
      "game_p2p_no_reply_timeout_ms={}, game_p2p_suppress_ttl_secs={}, block_udp_443_quic={}, "
      "gpu_offload_experimental={}, tun_enabled={}, default_upstream={}",
      c.native_udp_enabled, c.canonical_session_enabled, c.native_udp_game_realtime_enabled,
      c.game_realtime_udp_over_tunnel, c.game_services_direct_by_default, c.turboplay_requires_explicit_opt_in,
      kGamePolicyVersion, c.native_udp_max_payload, policy_text(c.native_udp_oversized_policy),
      policy_text(c.game_p2p_fallback_policy), c.game_p2p_no_reply_packets, c.game_p2p_no_reply_timeout.count(),
      c.game_p2p_suppress_ttl.count(), c.block_udp_443_quic, c.gpu_offload_experimental, tun_enabled,
      c.default_upstream);
}

std::string pinned_line(const UpstreamConfig& upstream) {
  std::vector<std::string> addrs;
  addrs.reserve(upstream.pinned_addrs.size());
  for (const auto& a : upstream.pinned_addrs) addrs.push_back(a.to_string());
  return fmt::format("upstream `{}` pinned to [{}]", upstream.id, fmt::join(addrs, ", "));
}

// A pool is made even without a `dns` section, since VPN mode and the mixed inbound are given one
// in either case.
std::shared_ptr<dns::FakeIpPool> make_fake_ip_pool(const RuntimeConfig& config) {
  if (!config.dns) {
    return std::make_shared<dns::FakeIpPool>(dns::FakeIpPool::kDefaultCapacity, dns::FakeIpPool::kDefaultTtlSecs);
  }
  return std::make_shared<dns::FakeIpPool>(static_cast<std::size_t>(config.dns->fake_ip_capacity),
                                           config.dns->fake_ip_ttl_secs);
}

// Returns only when accepting fails with an error that accept_retrying() hands back. The listener
// is held by reference, so the caller must keep it alive for the whole loop.
asio::awaitable<base::IoError> accept_mixed_inbound(tcp::acceptor& listener,
                                                    std::shared_ptr<const MixedInboundState> state) {
  const auto ex = listener.get_executor();
  for (;;) {
    // Each connection task runs on its own strand, so the parts of one
    // connection (such as the three sides of a UDP association) never run
    // at the same time; connections are spread over the worker threads.
    auto strand = base::make_strand_on(base::next_home(ex, base::Resident::Accepted));
    // The strand given to the accept is the one the connection's coroutine is spawned on below.
    auto accepted = co_await platform::accept_retrying(listener, strand, state->clock, "mixed inbound");
    if (!accepted.ok()) co_return base::IoError::from_error_code(accepted.error());
    tcp::socket socket = std::move(accepted).value();
    std::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // the peer is already gone; the socket closes here
    asio::co_spawn(strand, serve_mixed_inbound_conn(std::move(socket), peer, state),
                   base::report_unexpected_end_of("mixed inbound connection task"));
  }
}

// Every exit carries an error: a successful start does not return but stays in the accept loop
// until that loop ends. `context` is held by reference and must outlive the coroutine and the
// tasks it spawns.
asio::awaitable<base::Result<void, AppError>> run_startup(std::string text, StartupContext& context) {
  auto parsed = parse_client_config(text);
  if (!parsed.ok()) co_return base::err(AppError(std::move(parsed).error()));
  auto validated = validate_client_config(std::move(parsed).value());
  if (!validated.ok()) co_return base::err(AppError::message(std::move(validated).error()));
  RuntimeConfig config = std::move(validated).value();
  // Taken before `config` is moved into the shared pointer; the rule engine needs the ids after
  // that.
  const std::vector<std::string> upstream_ids = config.upstream_ids();
  const bool tun_enabled = config.tun && config.tun->enabled;
  if (tun_enabled) {
    // Only one client changes the adapter, the routes and the DNS settings:
    // a second one started by mistake ends here, before the clean-up would
    // take the running client's routes for stale ones and before it binds
    // anything.
    auto claim = platform::claim_vpn_mode(platform::vpn_mode_claim_location());
    if (!claim.ok()) co_return base::err(AppError::message(std::move(claim).error().text));
    // The context keeps the claim, so it outlasts this block and stays held while the client runs.
    context.hold_vpn_mode_claim(std::move(claim).value());
    clean_stale_tun_routes(*config.tun, context.route_system());
  }
  co_await pin_upstream_addresses(config, context.server_names());
  if (config.gpu_offload_experimental) {
    base::err_line(
        "warn: gpu_offload_experimental=true requested, but this build keeps GPU offload disabled and uses CPU "
        "crypto for latency/stability");
  }
  base::out_line(config_summary_line(config));
  // From here on the configuration is constant, which lets tasks on different threads read it
  // without a lock. Any change to it has to happen above.
  auto shared_config = std::make_shared<const RuntimeConfig>(std::move(config));

  // Compiled before anything is bound or spawned, so a bad rule ends the start-up with no listener
  // or task to undo.
  auto compiled = routing::build_rule_engine(shared_config->routing, shared_config->default_upstream, upstream_ids);
  if (!compiled.ok()) {
    shared_config.reset();
    co_return base::err(AppError::message(std::move(compiled).error()));
  }
  auto rules = std::make_shared<const routing::RuleSet>(std::move(compiled).value());
  obs::Observations& observations = context.observations();
  auto upstreams = std::make_shared<const UpstreamTable>(build_upstream_table(
      shared_config, context.clock(), EstablishHandles{context.server_names(), observations.counters}));
  auto backoff = std::make_shared<InboundBackoffTable>();
  // One flag shared by the control pipe and the mixed inbound, so both see the same value. It
  // starts as true.
  auto active = std::make_shared<std::atomic<bool>>(true);
  const auto ex = co_await asio::this_coro::executor;
  // Comes before split DNS and VPN start-up, which are both given the route system, so termination
  // is covered by the time they use it.
  release_system_changes_on_termination(ex);
  start_control_pipe(ex, ControlHandles{upstreams, shared_config, rules, active, &observations, {}}, context.clock());
  // The DNS server, VPN mode and the mixed inbound must use this one pool: an address handed out
  // from one pool would mean nothing in another.
  auto fake_ips = make_fake_ip_pool(*shared_config);
  if (shared_config->dns) {
    // Awaited, unlike VPN mode below: a DNS failure ends the start-up before the adapter work or
    // the mixed listener begins.
    auto split_dns = co_await start_split_dns(*shared_config->dns, rules, fake_ips, context.clock(),
                                              system_split_dns_platform(context.route_system()));
    if (!split_dns.ok()) co_return base::err(std::move(split_dns).error());
  }
  if (tun_enabled) {
    TunSystem system{.driver = nullptr,
                     .routes = context.route_system(),
                     .polling = {},
                     .classifiers = &game::game_traffic_classifiers(),
                     .make_owner_resolver = nullptr};
    // Spawned and not awaited, so the mixed listener opens without waiting for the adapter.
    // `tun_enabled` implies that the `tun` section exists, which makes the dereference valid.
    asio::co_spawn(ex,
                   start_tun_mode(*shared_config->tun, TunModeHandles{upstreams, shared_config, rules, fake_ips},
                                  std::move(system), context),
                   base::report_unexpected_end_of("VPN start-up task"));
  }

  // The acceptor lives in this coroutine's frame, which stays alive for as long as the accept loop
  // uses it.
  auto listener = co_await bind_mixed_listener(shared_config->mixed_listen_addr);
  if (!listener.ok()) co_return base::err(AppError(std::move(listener).error()));
  std::error_code ec;
  // The address is read back from the socket, so a configured port 0 is logged as the port the
  // system picked.
  const tcp::endpoint bound = listener->local_endpoint(ec);
  if (ec) co_return base::err(AppError(base::IoError::from_error_code(ec)));
  base::out_fmt("velt-client mixed inbound (SOCKS5 + HTTP CONNECT) listening on {}", net::socket_addr_of(bound.address(), bound.port()).to_string());

  // Warm-up and the sampler start only after the listener is bound; a port already in use ends the
  // client before either runs.
  asio::co_spawn(ex, warm_upstream_pools(upstreams), base::report_unexpected_end_of("pool warm-up task"));
  asio::co_spawn(ex, run_degradation_sampler(upstreams, shared_config->default_upstream, context.clock(), observations),
                 base::report_unexpected_end_of("degradation sampler"));
  base::out_fmt("velt-client routing default action: {}", rules->default_action.display());
  // Only rules read the owning process's name: without such a rule no
  // connection pays for the lookup.
  auto owners = rules->process_rules.empty() ? nullptr : new_owner_process_resolver(context.clock());

  // One constant state serves all connections. Its counters are plain pointers into the context's
  // observations, another reason the context must live longer than the connections.
  auto state = std::make_shared<const MixedInboundState>(MixedInboundState{
      .shared = InboundShared{shared_config, upstreams, rules, fake_ips, &observations.counters,
                              &observations.game_udp_refusals},
      .backoff = backoff,
      .active = active,
      .owners = std::move(owners),
      .owner_lookups = context.owner_lookups(),
      .clock = context.clock(),
  });
  // The accept loop's I/O error becomes the result of the whole start-up.
  co_return base::err(AppError(co_await accept_mixed_inbound(*listener, std::move(state))));
}

}  // namespace velt::client
