#include "tcp_flows.hpp"

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "udp_target.hpp"
#include "velt/base/output.hpp"
#include "velt/base/strand.hpp"
#include "velt/base/task_end.hpp"
#include "velt/base/text.hpp"
#include "velt/client/config/domain_analytics.hpp"
#include "velt/client/inbound/mixed_gate.hpp"
#include "velt/client/relay/relay_ends.hpp"
#include "velt/client/relay/tunnel_open.hpp"
#include "velt/client/relay/tunnel_relay.hpp"
#include "velt/client/routing/fake_ip_target.hpp"
#include "velt/client/routing/route_decision.hpp"
#include "velt/client/routing/route_log.hpp"
#include "velt/tun/gateway_egress.hpp"

namespace velt::client {
namespace {

using asio::ip::tcp;

// How a flow ended: nothing for an end without error.
using FlowEnd = std::optional<TunTcpFlowError>;

// Copy buffer of each direction of a direct adapter-side flow.
constexpr std::size_t kAdapterCopyBuffer = 8192;

// The application's socket is the one bound to the flow's source and
// connected to its destination. A miss reads system tables, so the lookup
// runs off the I/O threads.
asio::awaitable<OwnerName> lookup_owner(const TunFlowContext& ctx, const tun::TunTcpFlow& flow) {
  if (!ctx.owner_resolver) co_return std::nullopt;
  auto info = co_await lookup_owner_off_io(
      ctx.owner_lookups, ctx.owner_resolver, asio::ip::udp::endpoint(flow.source.address(), flow.source.port()),
      asio::ip::udp::endpoint(flow.destination.address(), flow.destination.port()));
  if (info) co_return info->name;
  co_return std::nullopt;
}

// Asks for the owner up to three times, pausing 60 ms and then 120 ms.
asio::awaitable<OwnerName> owner_with_retries(const TunFlowContext& ctx, const tun::TunTcpFlow& flow) {
  if (auto owner = co_await lookup_owner(ctx, flow)) co_return owner;
  for (auto pause : {kOwnerRetryFirst, kOwnerRetrySecond}) {
    co_await ctx.clock.sleep_for(pause);
    if (auto owner = co_await lookup_owner(ctx, flow)) co_return owner;
  }
  co_return std::nullopt;
}

// `pending`: the flow's slot among those waiting for their way out, given
// back as soon as the stream is open (or could not be), not at the flow's end.
asio::awaitable<FlowEnd> carry_through_tunnel(tun::ChannelStream stream, tun::PendingSlot pending,
                                              const net::TargetAddr& target, std::uint16_t port,
                                              const std::string& upstream, std::string label,
                                              const TunFlowContext& ctx) {
  auto request = veil::encode_twxp_request(veil::TwxpRequest{veil::kTwxpCmdTcpConnect, target, port, 0, {}});
  if (!request.ok()) co_return TunTcpFlowError::codec(request.error());
  auto opened = co_await open_tunnel_stream(std::move(request).value(), std::move(label), upstream,
                                            *ctx.upstream_table, *ctx.config);
  pending.release();
  if (!opened.ok()) co_return TunTcpFlowError::open(std::move(opened).error());
  auto reset = stream.reset_flag();
  auto relayed = co_await relay_bidirectional(std::move(stream), std::move(opened->stream.stream), std::nullopt,
                                              std::move(reset), ctx.counters);
  if (!relayed.ok()) co_return TunTcpFlowError::carry(std::move(relayed).error());
  co_return FlowEnd{};
}

asio::awaitable<FlowEnd> copy_both_ways(tun::ChannelStream app, tcp::socket remote,
                                        obs::TransportCounters& counters) {
  LocalEnd<tun::ChannelStream> app_end(app, kAdapterCopyBuffer, LocalEnd<tun::ChannelStream>::Shutdown::ErrorIgnored);
  LocalEnd<tcp::socket> remote_end(remote, kAdapterCopyBuffer, LocalEnd<tcp::socket>::Shutdown::ErrorIgnored);
  RelayOutcome out = co_await base::relay_both_ways<EgressError>(app_end, remote_end);
  if (out.how == RelayOutcome::How::Failed) {
    // The cut must reach the application as a reset, not as an orderly end.
    if (auto flag = app.reset_flag()) flag->store(true);
    reset_local(remote);
    co_return TunTcpFlowError::carry(
        out.error ? *out.error : EgressError::io(base::IoError::with_message(base::IoErrorKind::Other, "copy failed")));
  }
  count_bytes(counters, obs::Counter::data_bytes_sent, out.moved[0]);
  count_bytes(counters, obs::Counter::data_bytes_received, out.moved[1]);
  co_return FlowEnd{};
}

asio::awaitable<FlowEnd> carry_split_direct(tun::ChannelStream stream, tun::PendingSlot pending,
                                            const net::TargetAddr& target, std::uint16_t port,
                                            const TunFlowContext& ctx) {
  if (!ctx.physical_gateway) co_return TunTcpFlowError::no_gateway();
  auto connected = co_await tun::connect_target_via_physical_gateway(ctx.direct_dns, ctx.route_system, target, port,
                                                                     *ctx.physical_gateway, ctx.clock);
  pending.release();
  if (!connected.ok()) {
    // The application's connection is open already (its handshake ended on
    // the adapter), so a target that refuses, never answers, or resets
    // before the connect is seen to complete (the connect then fails with
    // the reset) ends it with a reset, never with an orderly close.
    if (auto flag = stream.reset_flag()) flag->store(true);
    co_return TunTcpFlowError::direct_connect(std::move(connected).error());
  }
  // Both directions use both ends: keep them on one strand.
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(base::make_strand_on(ex),
                                    copy_both_ways(std::move(stream), std::move(connected).value(), ctx.counters),
                                    asio::use_awaitable);
}

asio::awaitable<FlowEnd> carry_flow(tun::TunTcpFlow flow, const TunFlowContext& ctx) {
  const OwnerName owner = co_await owner_with_retries(ctx, flow);

  const auto dst = flow.destination.address().to_v4();
  const std::uint16_t port = flow.destination.port();
  auto restored = restore_fake_ip_target(ipv4_target(dst), *ctx.fake_ips);
  if (!restored) co_return FlowEnd{};  // never handed out, or a name no rule could see whole: closed silently
  net::TargetAddr target = std::move(*restored);
  if (target.kind == net::TargetAddr::Kind::Domain && domain_analytics_enabled()) {
    const std::string shown = analytics_destination(target.domain);
    if (!shown.empty()) base::err_fmt("domain-analytics: destination={}", shown);
  }
  const bool turboplay = game::keeps_degraded_upstream(*ctx.config, owner);
  const RouteTarget route =
      decide_route(owner, target, port, *ctx.rule_set, *ctx.config, *ctx.upstream_table, turboplay);
  switch (route.kind) {
    case RouteTarget::Kind::Block:
      co_return FlowEnd{};
    case RouteTarget::Kind::Tunnel:
      co_return co_await carry_through_tunnel(std::move(flow.stream), std::move(flow.pending), target, port,
                                              route.upstream, "tun: open stream", ctx);
    case RouteTarget::Kind::Direct:
      if (ctx.split_direct) {
        co_return co_await carry_split_direct(std::move(flow.stream), std::move(flow.pending), target, port, ctx);
      }
      co_return co_await carry_through_tunnel(std::move(flow.stream), std::move(flow.pending), target, port,
                                              ctx.config->default_upstream, "tun: open stream (direct-to-tunnel)",
                                              ctx);
  }
  co_return FlowEnd{};
}

}  // namespace

std::string TunTcpFlowError::display() const {
  switch (kind()) {
    case Kind::Codec: return payload<veil::TwxpError>()->display();
    case Kind::Open: return payload<TunnelOpenError>()->display();
    case Kind::Carry: return payload<EgressError>()->display();
    case Kind::NoGateway: return "tun: split_direct enabled but physical gateway is unknown";
    case Kind::DirectConnect: return payload<base::IoError>()->display();
  }
  return {};
}

std::span<const base::ErrorVariant> TunTcpFlowError::variants() {
  static constexpr base::ErrorVariant kVariants[] = {
      {"Codec"}, {"Open"}, {"Carry"}, {"NoGateway"}, {"DirectConnect"},
  };
  return kVariants;
}

std::string analytics_destination(std::string_view name) {
  std::string_view t = base::trim_white_space(name);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return base::ascii_lowercase(t);
}

bool tcp_flow_end_visible(std::string_view text) {
  // The connection ends the proxy port keeps quiet, under the Windows numbers
  // and this system's own, and a broken pipe.
  const bool ordinary = quiet_conn_end_text(text) || text.find("Broken pipe") != std::string_view::npos;
  return !ordinary || verbose_routes_enabled();
}

asio::awaitable<void> handle_tun_tcp_flow(tun::TunTcpFlow flow, std::shared_ptr<const TunFlowContext> context) {
  const FlowEnd end = co_await carry_flow(std::move(flow), *context);
  if (!end) co_return;
  const std::string text = end->display();
  if (tcp_flow_end_visible(text)) base::err_fmt("tun tcp: {}", text);
}

asio::awaitable<void> run_tcp_flow_acceptor(tun::TcpFlowReceiver flows, std::shared_ptr<const TunFlowContext> context) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto flow = co_await flows.async_receive(asio::use_awaitable);
    if (!flow) co_return;
    // On the stream's own executor (the strand of the connection's endpoint
    // task): bytes pass between the two without waking another thread.
    asio::any_io_executor flow_ex = flow->stream.get_executor();
    if (!flow_ex) flow_ex = base::make_strand_on(ex);
    asio::co_spawn(flow_ex, handle_tun_tcp_flow(std::move(*flow), context), [](std::exception_ptr e) {
      if (e) base::report_unexpected_end("tun tcp flow task", e);
    });
  }
}

}  // namespace velt::client
