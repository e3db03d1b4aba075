/*
 * Runs one flow from its first datagram to its end. run_tun_udp_flow screens that datagram, finds
 * its owner and gets a verdict; follow_verdict then drops the flow, hands the datagram and the
 * queue to a native or direct flow, or keeps them and relays through a tunnel association. In the
 * association two loops run side by side on one FlowState: the uplink records which address the
 * application used for a target, and the downlink looks that up to choose the source of a reply.
 * Both refresh last_activity, which next_datagram reads to end an idle flow.
 */
#include "udp_flow.hpp"

#include <unordered_map>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "direct_udp_flow.hpp"
#include "native_udp_flow.hpp"
#include "udp_dispatcher.hpp"
#include "udp_reply.hpp"
#include "udp_target.hpp"
#include "velt/base/output.hpp"
#include "velt/client/game/udp_verdict.hpp"
#include "velt/client/relay/tunnel_open.hpp"
#include "velt/client/routing/route_decision.hpp"
#include "velt/net/asio_addr.hpp"
#include "velt/obs/transport_counters.hpp"
#include "velt/platform/direct_socket.hpp"
#include "velt/tun/udp_packet.hpp"
#include "velt/veil/twxp.hpp"

namespace velt::client {
namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

// State of one flow while it relays; touched only on the flow's strand.
struct FlowState {
  UdpFlowStart start;
  // Its source is where deliver sends each reply, and the verdict's facts look at its payload, so
  // it stays in place until a native or direct flow takes it over.
  tun::TunUdpDatagram first;
  UdpTarget target;
  // The first datagram's verdict, with the attributes it fixed for the flow.
  game::UdpFlowVerdict verdict;
  // Time of the last traffic in either direction. Later datagrams that are refused count too,
  // since the uplink sets it before checking them.
  base::Clock::TimePoint last_activity;
  // Where replies appear to come from, by the target they answer.
  std::unordered_map<udp::endpoint, udp::endpoint, EndpointHash> peers;
  // For targets given by name, the address the application used, by port; reply_source turns to it
  // for an IPv4 sender that peers does not know. Two names on one port share an entry, and the
  // later one wins.
  std::unordered_map<std::uint16_t, asio::ip::address> domain_ports;

  base::Clock& clock() const { return start.context->clock; }
  const TunFlowContext& ctx() const { return *start.context; }

  void remember(const UdpTarget& t) {
    if (auto a = net::ipv4_of(t.target)) {
      peers[udp::endpoint(*a, t.port)] = t.app_dst;
    } else if (t.target.kind == net::TargetAddr::Kind::Domain) {
      domain_ports[t.port] = t.app_dst.address();
    }
  }

  // Tries the exact target, then a name used on the same port, then the first destination's
  // address with the reply's port. If the application sent to a name on port 3478, a reply from an
  // unknown IPv4 address gets that name's address on 3478; from port 9000, with no entry, it gets
  // the first destination's address on 9000. A sender that is not IPv4 gets the first destination
  // whole.
  udp::endpoint reply_source(const net::TargetAddr& from, std::uint16_t port) const {
    if (auto a = net::ipv4_of(from)) {
      if (auto it = peers.find(udp::endpoint(*a, port)); it != peers.end()) return it->second;
      if (auto it = domain_ports.find(port); it != domain_ports.end()) return udp::endpoint(it->second, port);
      return udp::endpoint(target.app_dst.address(), port);
    }
    return target.app_dst;
  }

  // Hands one reply to the application; false when the adapter is gone.
  asio::awaitable<bool> deliver(const udp::endpoint& source, base::ByteSpan payload) {
    co_return co_await deliver_udp_reply(start.packet_io->first_lane(), source, first.source, payload, ctx().counters);
  }

  // A later datagram of the flow: its target, or nothing when it is dropped.
  std::optional<UdpTarget> accept_later(const tun::TunUdpDatagram& d) {
    auto t = classify_tun_udp_target(d, *ctx().fake_ips, first.source.port());
    if (!t) return std::nullopt;
    // Judged by the attributes fixed on the first datagram, so a later one cannot change the
    // flow's path; it is let through or dropped.
    const game::UdpVerdict later =
        game::association_datagram_verdict({t->target, t->port, d.payload}, verdict.attributes, *ctx().config,
                                           ctx().policy_log.refusals());
    if (later.action == game::UdpAction::Tunnel) return t;
    log_keyed_drop(ctx().warnings, later.reason, *ctx().classifiers, t->target, t->port);
    return std::nullopt;
  }
};

// Waits for the next datagram of the queue until the flow has been idle
// for its idle time; nothing when the flow is over.
asio::awaitable<std::optional<tun::TunUdpDatagram>> next_datagram(FlowState& st) {
  for (;;) {
    // Worked out anew on each pass, because the downlink may have moved last_activity: with 180 s
    // of idle time and a reply at 100 s, the wait that ends at 180 s starts again until 280 s.
    const auto deadline = st.last_activity + st.verdict.attributes.idle;
    auto r = co_await st.start.queue.async_receive_until(st.clock(), deadline, asio::use_awaitable);
    if (r.status == base::ReceiveStatus::Item) co_return std::move(r.item);
    if (r.status == base::ReceiveStatus::Ended) co_return std::nullopt;
    // Replies may have moved the deadline meanwhile.
    if (st.clock().now() >= st.last_activity + st.verdict.attributes.idle) co_return std::nullopt;
  }
}

// --- the association through the tunnel -------------------------------------

asio::awaitable<void> association_uplink(FlowState& st, veil::MuxStream& stream, std::uint32_t assoc_id) {
  // Returning ends the whole association, so a refused datagram skips to the next one, while a
  // failed encode or send gives up.
  for (;;) {
    auto d = co_await next_datagram(st);
    if (!d) co_return;
    st.last_activity = st.clock().now();
    auto t = st.accept_later(*d);
    if (!t) continue;
    // Done before the send, so a quick reply already finds the address.
    st.remember(*t);
    const std::size_t payload_len = d->payload.size();
    auto encoded = veil::encode_twxp_datagram(veil::TwxpDatagram{assoc_id, t->target, t->port, std::move(d->payload)});
    if (!encoded.ok()) co_return;
    if (!(co_await stream.send(std::move(encoded).value())).ok()) co_return;
    st.ctx().counters.add(obs::Counter::data_bytes_sent, payload_len);
  }
}

asio::awaitable<void> association_downlink(FlowState& st, veil::MuxStream& stream) {
  // A frame of another kind, one that does not decode, or an adapter that is gone ends the
  // association just as the end of the stream does.
  for (;;) {
    veil::MuxItem item = co_await stream.recv();
    if (!item || item->kind != veil::MuxEvent::Kind::Data) co_return;
    auto datagram = veil::decode_twxp_datagram(item->data);
    if (!datagram.ok()) co_return;
    st.last_activity = st.clock().now();
    if (!co_await st.deliver(st.reply_source(datagram->target, datagram->port), datagram->payload)) co_return;
  }
}

std::string target_text(const UdpTarget& t) { return fmt::format("{}:{}", t.target.display(), t.port); }

// The association's stream: on a connection of its own when dedicated,
// else from the pool. (Two statements rather than one conditional
// expression: g++ 12 miscompiles a co_await inside one, resuming the frame
// twice.)
asio::awaitable<base::Result<OpenedTunnel, TunnelOpenError>> open_association_stream(base::Bytes request,
                                                                                     const std::string& upstream,
                                                                                     bool dedicated,
                                                                                     const TunFlowContext& ctx) {
  if (dedicated) {
    co_return co_await open_dedicated_tunnel_stream(std::move(request), "tun-udp: open dedicated UDP_ASSOCIATE stream",
                                                    upstream, *ctx.upstream_table, *ctx.config);
  }
  co_return co_await open_tunnel_stream(std::move(request), "tun-udp: open UDP_ASSOCIATE stream", upstream,
                                        *ctx.upstream_table, *ctx.config);
}

// A dedicated association (realtime traffic) has a connection of its own
// and never falls back to the shared pool.
asio::awaitable<void> run_association(FlowState& st, const std::string& upstream, bool dedicated) {
  const UdpTarget& t = st.target;
  auto request = veil::encode_twxp_request(veil::TwxpRequest{veil::kTwxpCmdUdpAssociate, t.target, t.port, 0, {}});
  if (!request.ok()) co_return;
  const TunFlowContext& ctx = st.ctx();
  auto opened = co_await open_association_stream(std::move(request).value(), upstream, dedicated, ctx);
  if (!opened.ok()) {
    if (dedicated) {
      base::err_fmt("tun-udp: dedicated stream failed for {} ({}); refusing shared-pool fallback for realtime UDP",
                    target_text(t), opened.error().display());
    }
    co_return;
  }
  veil::MuxStream& stream = opened->stream.stream;

  // Nothing of the application's is sent until this frame arrives, as it brings the assoc_id that
  // each datagram must carry.
  auto ready = co_await stream.recv_until(st.clock(), st.clock().now() + kUdpAssocReadyWait);
  if (ready.status == base::ReceiveStatus::TimedOut) {
    base::err_fmt("tun-udp: timed out waiting for UdpAssocReady after {}s (target={}) — server may not support "
                  "UDP_ASSOCIATE or outbound UDP is blocked",
                  kUdpAssocReadyWait.count(), target_text(t));
    co_return;
  }
  if (ready.status == base::ReceiveStatus::Ended || !ready.item || ready.item->kind != veil::MuxEvent::Kind::Data) {
    base::err_fmt("tun-udp: stream closed before UdpAssocReady (target={})", target_text(t));
    co_return;
  }
  auto control = veil::decode_twxp_control(ready.item->data);
  if (!control.ok()) {
    base::err_fmt("tun-udp: failed to decode UdpAssocReady (target={}): {}", target_text(t),
                  control.error().display());
    co_return;
  }
  const auto* assoc = control->get<veil::TwxpControl::UdpAssocReady>();
  if (!assoc) {
    base::err_fmt("tun-udp: unexpected control frame waiting for UdpAssocReady (target={}): {}", target_text(t),
                  control->debug());
    co_return;
  }
  // Counted once the upstream has confirmed, so failed opens and timeouts are not included.
  st.ctx().counters.add(obs::Counter::tun_udp_flows_opened);
  st.remember(t);
  const std::size_t first_len = st.first.payload.size();
  // The first payload is passed without a move, which leaves st.first whole for the facts that
  // look at it.
  auto encoded = veil::encode_twxp_datagram(veil::TwxpDatagram{assoc->assoc_id, t.target, t.port, st.first.payload});
  if (!encoded.ok()) co_return;
  if (!(co_await stream.send(std::move(encoded).value())).ok()) co_return;
  st.ctx().counters.add(obs::Counter::data_bytes_sent, first_len);
  // Starts the idle time afresh, so the seconds spent on opening and waiting do not shorten it.
  st.last_activity = st.clock().now();
  // Whichever loop returns first cancels the other, so an idle uplink also stops a downlink that
  // waits on a silent stream. Both have finished with st and stream before this line completes.
  co_await (association_uplink(st, stream, assoc->assoc_id) || association_downlink(st, stream));
}

// Carries out the first datagram's verdict.
asio::awaitable<void> follow_verdict(FlowState& st) {
  const game::UdpFlowVerdict& verdict = st.verdict;
  const RuntimeConfig& config = *st.ctx().config;
  const std::string where = target_text(st.target);
  switch (verdict.action) {
    case game::UdpAction::Block:
    case game::UdpAction::Drop:
      log_keyed_drop(st.ctx().warnings, verdict.reason, *st.ctx().classifiers, st.target.target, st.target.port);
      co_return;
    case game::UdpAction::Native: {
      // Set up before the datagram and queue are given away; a failure ends the flow and does not
      // try another path.
      auto setup = co_await set_up_native_udp(verdict.upstream, st.ctx());
      if (!setup.ok()) {
        verdict.native_setup_failed(st.ctx().policy_log, config, setup.error().display());
        co_return;
      }
      verdict.native_started(st.ctx().policy_log, config);
      // Braced initialisers run from left to right, so native_flow is called before the first
      // datagram is moved out. From here on st.first and the queue belong to the native flow.
      auto ended = co_await run_native_udp_flow(
          NativeUdpFlowStart{std::move(setup).value(), verdict.native_flow(config), st.target, std::move(st.first),
                             std::move(st.start.queue), st.start.context, st.start.packet_io});
      if (!ended.ok()) base::err_fmt("tun-udp: native UDP side-channel failed for {}: {}", where, ended.error().display());
      co_return;
    }
    case game::UdpAction::Direct: {
      // The traits look at the first datagram's payload: taken before it moves.
      game::DirectFlowTraits traits = verdict.direct_flow(config);
      auto ended = co_await run_direct_udp_flow(DirectUdpFlowStart{std::move(st.first), st.target,
                                                                   verdict.facts.owner, traits,
                                                                   std::move(st.start.queue), st.start.context,
                                                                   st.start.packet_io});
      if (ended.ok()) co_return;
      if (verdict.reason == game::UdpReason::DirectGame) {
        base::err_fmt("tun-udp: direct game UDP egress failed for {}: {}", where, ended.error().display());
      } else {
        base::err_fmt("tun-udp: direct UDP egress failed for {}: {}", where, ended.error().display());
      }
      co_return;
    }
    case game::UdpAction::Tunnel:
      // The verdict's reason alone tells whether the stream gets a connection of its own.
      co_await run_association(st, verdict.upstream, verdict.reason == game::UdpReason::DedicatedAssociation);
      co_return;
  }
}

}  // namespace

// The checks up to the screen come before the owner lookup, so a datagram they drop costs none.
asio::awaitable<void> run_tun_udp_flow(UdpFlowStart start) {
  auto first = co_await start.queue.async_receive(asio::use_awaitable);
  if (!first) co_return;
  // Refers to the context itself and not to start, so it stays valid when start is moved into st,
  // which then holds the shared pointer.
  const TunFlowContext& ctx = *start.context;
  const RuntimeConfig& config = *ctx.config;

  if (game::is_local_discovery_destination(first->destination)) {
    base::err_fmt("tun-udp: drop local discovery/broadcast packet to {}", fmt::streamed(first->destination));
    co_return;
  }
  if (!first->source.address().is_v4()) co_return;
  auto target = classify_tun_udp_target(*first, *ctx.fake_ips, first->source.port());
  if (!target) co_return;
  const game::UdpVerdict screened = game::first_datagram_screen({target->target, target->port, first->payload}, config);
  if (screened.action == game::UdpAction::Drop) {
    log_generic_udp443_drop(ctx.warnings);
    co_return;
  }
  OwnerName owner;
  if (auto info =
          co_await lookup_owner_off_io(ctx.owner_lookups, ctx.owner_resolver, first->source, first->destination)) {
    owner = info->name;
  }
  // The facts look at the first datagram's payload, which lives in `st`.
  FlowState st{std::move(start), std::move(*first), *target, {}, {}, {}, {}};
  // st is in its final place by now, so the view of its payload stays good. The route is passed as
  // a callable, so it is worked out when the verdict asks for it, with the pinned value given
  // then.
  st.verdict = game::udp_flow_verdict(
      game::UdpFlowFacts{st.target.target, st.target.port, st.first.payload, owner, st.start.game_flag},
      st.ctx().policy_log, config, [&](bool pinned) {
        return decide_route(owner, st.target.target, st.target.port, *ctx.rule_set, config, *ctx.upstream_table,
                            pinned);
      });
  // The idle time starts after the lookup and the verdict, so a slow lookup does not use it up.
  st.last_activity = st.clock().now();
  co_await follow_verdict(st);
}

}  // namespace velt::client
