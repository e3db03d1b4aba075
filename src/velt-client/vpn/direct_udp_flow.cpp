/*
 * Sends application UDP datagrams out through sockets on the physical network and turns the
 * replies back into packets for the application. The three send paths follow the same order:
 * settle the peer, get the socket and route ready, record which application-visible address the
 * peer stands for, then send, so a quick reply already finds its entry. A whole direct flow keeps
 * its state in one coroutine frame and runs two loops on one strand. The hand-off and game
 * fallback paths are called per datagram, keep their state in a struct the caller owns, and share
 * a mutex-guarded peer map with a detached reply task.
 */
#include "direct_udp_flow.hpp"

#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "udp_reply.hpp"
#include "velt/base/output.hpp"
#include "velt/base/strand.hpp"
#include "velt/client/game/classifiers.hpp"
#include "velt/client/game/udp_verdict.hpp"
#include "velt/client/routing/route_log.hpp"
#include "velt/client/upstream/server_addr.hpp"
#include "velt/net/asio_addr.hpp"
#include "velt/obs/transport_counters.hpp"
#include "velt/base/warn_throttled.hpp"

namespace velt::client {
namespace {

using asio::ip::address_v4;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;  // the flow ends when either loop does
// Socket operations yield an (error, size) pair instead of throwing, so a failure can be handled
// right where it happens: dropped, returned or used to end a loop.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

using FlowResult = base::Result<void, TunUdpFlowError>;

// A refused target is logged but is not a failure: the callers then drop the datagram or return an
// empty success.
void log_unsafe_target(const net::TargetAddr& target, std::uint16_t port) {
  base::err_fmt("tun-udp: drop unsafe direct UDP target {}; never tunneling it", format_target(target, port));
}

// The state of one direct flow; touched only on the flow's strand.
struct DirectFlow {
  // The aggregate initialisation in run_direct_flow_body depends on the order of these five
  // members.
  DirectUdpFlowStart start;
  // The flow's socket and the routes of its peers.
  DirectUdpBinding binding;
  // Maps the real peer to the address the application sent to; socket_loop looks replies up here
  // to choose the source address the application sees.
  DirectPeerMap peers;
  // Route answers kept between datagrams of this flow, used when a verdict asks for a route.
  UdpRouteCache routes;
  // Written by both loops and read by app_loop for its idle deadline, so it must be set before the
  // loops start.
  base::Clock::TimePoint last_activity{};

  const TunFlowContext& ctx() const { return *start.context; }
  base::Clock& clock() const { return start.context->clock; }
  // Taken from the flow's first datagram and used for all later ones.
  std::uint16_t app_port() const { return start.first.source.port(); }

  // Handles a datagram after the first. Whatever goes wrong here costs that one datagram: the
  // function returns nothing and app_loop carries on, whereas the same failures on the first
  // datagram end the flow in run_direct_flow_body.
  asio::awaitable<void> handle(tun::TunUdpDatagram d) {
    const TunFlowContext& c = ctx();
    auto t = classify_tun_udp_target(d, *c.fake_ips, app_port());
    if (!t) co_return;
    const game::DirectFlowTraits& traits = start.traits;
    // The verdict is asked again for each datagram, since one flow may address several targets,
    // but under the traits fixed by the first one. The route lookup is passed as a callable, so
    // the verdict decides whether it is needed.
    const game::UdpVerdict verdict =
        game::direct_datagram_verdict({t->target, t->port, d.payload}, traits, *c.config, [&] {
          return lookup_cached_udp_route(routes,
                                         UdpRouteQuery{t->target, t->port, start.owner, traits.configured_game_process},
                                         *c.config, *c.upstream_table, *c.rule_set, clock());
        });
    // This flow owns nothing but a direct socket, so a datagram that should go elsewhere is
    // dropped rather than rerouted. The case of a tunnel upstream gets its own line in addition to
    // the keyed drop log.
    if (verdict.action != game::UdpAction::Direct) {
      if (verdict.reason == game::UdpReason::CannotSwitchToTunnel) {
        base::err_fmt("tun-udp: drop datagram for {} because direct UDP flow cannot switch to VELT upstream {}",
                      format_target(t->target, t->port), verdict.upstream);
      }
      log_keyed_drop(c.warnings, verdict.reason, *c.classifiers, t->target, t->port);
      co_return;
    }
    // There are two layers to check: an error means resolution failed, while a success holding an
    // empty optional means the policy refuses the peer.
    auto resolved = co_await direct_udp_peer(*c.server_names, *c.config, t->target, t->port);
    if (!resolved.ok()) {
      base::err_fmt("tun-udp: direct UDP target resolution failed for {}: {}", format_target(t->target, t->port),
                    resolved.error().display());
      co_return;
    }
    if (!*resolved) {
      log_unsafe_target(t->target, t->port);
      co_return;
    }
    // Refers into `resolved`, which lives in the coroutine frame and so stays valid across the
    // awaits below.
    const udp::endpoint& peer = **resolved;
    // The socket is there: only a new peer's route is prepared.
    auto prepared =
        co_await prepare_direct_send(direct_route_leases(c), binding, peer, c.physical_gateway, app_port(), c.warnings);
    if (!prepared.ok()) {
      base::err_fmt("tun-udp: direct route setup failed for {}: {}", format_target(t->target, t->port),
                    prepared.error().display());
      co_return;
    }
    // Recorded before the send because socket_loop can run while the send is suspended. If the
    // application sent to fake address F and its name resolved to P, the entry is P to F, and a
    // reply from P is delivered as coming from F.
    remember_direct_peer(peers, peer, t->app_dst.address().to_v4(), t->app_dst.port());
    auto [ec, n] = co_await binding.socket->async_send_to(asio::buffer(d.payload), peer, use_tuple);
    if (ec) {
      base::err_fmt("tun-udp: direct UDP send failed for {}: {}", format_target(t->target, t->port),
                    base::IoError::from_error_code(ec).display());
      co_return;
    }
    ctx().counters.add(obs::Counter::data_bytes_sent, n);
  }

  asio::awaitable<FlowResult> app_loop() {
    for (;;) {
      // Recomputed on each pass because socket_loop also moves last_activity. With traffic at 0 s
      // the wait ends at 60 s; if a reply came at 40 s, the check then finds 60 < 100 and waits
      // again until 100 s.
      const auto deadline = last_activity + kDirectUdpFlowIdle;
      auto r = co_await start.queue.async_receive_until(clock(), deadline, asio::use_awaitable);
      // A closed queue is a normal end of the flow, not an error.
      if (r.status == base::ReceiveStatus::Ended) co_return FlowResult{};
      if (r.status == base::ReceiveStatus::TimedOut) {
        // A reply may have moved the deadline meanwhile.
        if (clock().now() >= last_activity + kDirectUdpFlowIdle) co_return FlowResult{};
        continue;
      }
      // Set before handling, so a datagram that is later dropped still counts as activity.
      // Awaiting handle keeps the datagrams in order, one at a time; a slow name query therefore
      // delays the ones behind it.
      last_activity = clock().now();
      co_await handle(std::move(*r.item));
    }
  }

  // Reads replies until the socket fails, which ends the flow with an error, or until delivery
  // reports false, which ends it normally. The one buffer can be reused because delivery is
  // awaited before the next receive.
  asio::awaitable<FlowResult> socket_loop() {
    std::vector<std::uint8_t> buffer(kDirectUdpReceiveBuffer);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await binding.socket->async_receive_from(asio::buffer(buffer), from, use_tuple);
      if (ec) co_return base::err(TunUdpFlowError::socket(base::IoError::from_error_code(ec)));
      // Updated before the peer is looked up, so datagrams from unknown peers also push back the
      // idle deadline.
      last_activity = clock().now();
      auto source = lookup_direct_peer(peers, from);
      if (!source) {
        start.context->warnings.warn(
            "direct_udp_unknown_reply_peer",
            fmt::format("tun-udp: drop direct UDP reply from unexpected peer {}; known_peers={}", fmt::streamed(from),
                        peers.size()));
        continue;
      }
      if (!co_await deliver_udp_reply(start.packet_io->first_lane(), *source, start.first.source,
                                      base::ByteSpan(buffer.data(), n), ctx().counters)) {
        co_return FlowResult{};
      }
    }
  }
};

// Sends the first datagram itself instead of through handle, because its verdict and target were
// already settled in `start`. Errors here are returned, since without a working first send there
// is no flow to keep.
asio::awaitable<FlowResult> run_direct_flow_body(DirectUdpFlowStart start) {
  // `start` is moved in first; the references taken below point into `f`, which stays in this
  // frame until both loops are done.
  DirectFlow f{std::move(start), {}, {}, {}, {}};
  const TunFlowContext& c = f.ctx();
  const UdpTarget& t = f.start.target;
  auto resolved = co_await direct_udp_peer(*c.server_names, *c.config, t.target, t.port);
  if (!resolved.ok()) co_return base::err(std::move(resolved).error());
  if (!*resolved) {
    log_unsafe_target(t.target, t.port);
    co_return FlowResult{};
  }
  const udp::endpoint peer = **resolved;
  // The binding is still empty here, so this call also makes the socket that the later sends and
  // socket_loop use.
  auto prepared = co_await prepare_direct_send(direct_route_leases(c), f.binding, peer, c.physical_gateway,
                                               f.app_port(), c.warnings);
  if (!prepared.ok()) co_return base::err(std::move(prepared).error());
  // The error is not checked because the local endpoint is used just for the log line.
  std::error_code lec;
  const udp::endpoint local = f.binding.socket->local_endpoint(lec);
  base::err_fmt("tun-udp: direct UDP egress active: client_local_port={}, target={}:{}, direct_socket_local={}",
                f.app_port(), t.target.display(), t.port, fmt::streamed(local));
  remember_direct_peer(f.peers, peer, t.app_dst.address().to_v4(), t.app_dst.port());
  auto [ec, n] = co_await f.binding.socket->async_send_to(asio::buffer(f.start.first.payload), peer, use_tuple);
  if (ec) co_return base::err(TunUdpFlowError::socket(base::IoError::from_error_code(ec)));
  c.counters.add(obs::Counter::data_bytes_sent, n);
  f.last_activity = f.clock().now();
  // The first loop to return cancels the other. A returned error result counts as completion like
  // any other, so a socket failure also stops app_loop.
  auto ended = co_await (f.app_loop() || f.socket_loop());
  // Both alternatives have the same type, so the visit simply moves out the result of the loop
  // that finished first.
  co_return std::visit([](auto& r) { return std::move(r); }, ended);
}

}  // namespace

asio::awaitable<base::Result<udp::endpoint, TunUdpFlowError>> resolve_direct_udp_ipv4(ServerNameResolver& names,
                                                                                      const RuntimeConfig& config,
                                                                                      net::TargetAddr target,
                                                                                      std::uint16_t port) {
  switch (target.kind) {
    case net::TargetAddr::Kind::Ipv6:
      co_return base::err(TunUdpFlowError::ipv4_only());
    case net::TargetAddr::Kind::Ipv4:
      co_return udp::endpoint(*net::ipv4_of(target), port);
    case net::TargetAddr::Kind::Domain:
      break;
  }
  // Stays empty when there is no DNS configuration, and the resolver is then asked without a
  // direct server.
  std::optional<std::string> upstream_direct;
  if (config.dns) upstream_direct = config.dns->upstream_direct;
  auto answer = co_await names.query_a(target.domain, upstream_direct);
  if (!answer.ok()) co_return base::err(TunUdpFlowError::resolve(std::move(answer).error()));
  // The first IPv4 address wins and the rest are not tried; an answer without one falls through to
  // the error below.
  for (const net::IpAddr& ip : *answer) {
    if (ip.is_v4()) co_return udp::endpoint(address_v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]}), port);
  }
  co_return base::err(TunUdpFlowError::no_ipv4_address(target.domain));
}

asio::awaitable<base::Result<std::optional<udp::endpoint>, TunUdpFlowError>> direct_udp_peer(
    ServerNameResolver& names, const RuntimeConfig& config, net::TargetAddr target, std::uint16_t port) {
  using Out = std::optional<udp::endpoint>;
  auto peer = co_await resolve_direct_udp_ipv4(names, config, std::move(target), port);
  if (!peer.ok()) co_return base::err(std::move(peer).error());
  // Checked after resolution, so a name that resolves to an ineligible address is refused just
  // like a literal one.
  if (!game::direct_peer_eligible(*peer)) co_return Out{};
  co_return Out{*peer};
}

asio::awaitable<FlowResult> run_direct_udp_flow(DirectUdpFlowStart start) {
  // The flow's two loops share its state: they run on one strand.
  auto ex = co_await asio::this_coro::executor;
  // `start` moves into the spawned coroutine, and this one waits for its result.
  co_return co_await asio::co_spawn(base::make_strand_on(ex), run_direct_flow_body(std::move(start)),
                                    asio::use_awaitable);
}

// The payload is a view, so the caller must keep its bytes alive until this coroutine finishes.
asio::awaitable<FlowResult> send_direct_hand_off(const DirectSend& send, DirectHandOff& hand_off,
                                                  const TunFlowContext& context,
                                                  std::shared_ptr<tun::TunPacketIo> packet_io) {
  auto resolved = co_await direct_udp_peer(*context.server_names, *context.config, send.target, send.port);
  if (!resolved.ok()) co_return base::err(std::move(resolved).error());
  if (!*resolved) {
    log_unsafe_target(send.target, send.port);
    co_return FlowResult{};
  }
  const udp::endpoint peer = **resolved;
  auto made = co_await prepare_direct_send(direct_route_leases(context), hand_off, peer, context.physical_gateway,
                                           send.app_source.port(), context.warnings);
  if (!made.ok()) co_return base::err(std::move(made).error());
  // True when this call made the socket, so a socket gets one reply task. The peer map has to
  // exist before the spawn because the task takes its own shared pointer to it.
  if (*made) {
    hand_off.peers = std::make_shared<HandOffPeers>();
    auto ex = co_await asio::this_coro::executor;
    // Nobody waits for the detached task. Its shared pointers keep the socket, map and adapter
    // alive, but the clock and counters are references and must outlive it.
    asio::co_spawn(ex,
                   direct_udp_reply_task(hand_off.socket, hand_off.peers, send.app_source, packet_io, context.clock,
                                         context.counters),
                   asio::detached);
  }
  {
    // The lock is released before the send is awaited, as a coroutine must not suspend while
    // holding a mutex.
    std::lock_guard lock(hand_off.peers->mu);
    // Each send overwrites the entry, which renews the reply window and makes the latest
    // application destination the source of later replies.
    hand_off.peers->peers[peer] = HandOffPeer{send.app_destination, context.clock.now() + kDirectReplyWait};
  }
  auto [ec, n] = co_await hand_off.socket->async_send_to(asio::buffer(send.payload.data(), send.payload.size()),
                                                         peer, use_tuple);
  if (ec) co_return base::err(TunUdpFlowError::socket(base::IoError::from_error_code(ec)));
  context.counters.add(obs::Counter::data_bytes_sent, n);
  co_return FlowResult{};
}

asio::awaitable<void> direct_udp_reply_task(std::shared_ptr<udp::socket> socket, std::shared_ptr<HandOffPeers> peers,
                                            udp::endpoint app_source, std::shared_ptr<tun::TunPacketIo> packet_io,
                                            base::Clock& clock, obs::TransportCounters& counters) {
  std::vector<std::uint8_t> buffer(kDirectUdpReceiveBuffer);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, use_tuple);
    if (ec) co_return;
    std::optional<udp::endpoint> source;
    {
      std::lock_guard lock(peers->mu);
      auto it = peers->peers.find(from);
      const auto now = clock.now();
      // The window slides with each accepted reply. After a send at 0 s replies are taken up to
      // and including 10 s; one at 8 s extends that to 18 s, and one arriving after 18 s is
      // ignored until a new send renews the entry.
      if (it != peers->peers.end() && now <= it->second.replies_until) {
        it->second.replies_until = now + kDirectReplyWait;
        source = it->second.app_destination;
      }
    }
    // Late and unknown senders are skipped without a warning, unlike in the other two readers.
    if (!source) continue;
    if (!co_await deliver_udp_reply(packet_io->first_lane(), *source, app_source, base::ByteSpan(buffer.data(), n),
                                    counters)) {
      co_return;
    }
  }
}

asio::awaitable<FlowResult> open_game_direct_fallback(
    const GameFallbackSend& send, GameDirectFallback& fallback, const TunFlowContext& context,
    std::shared_ptr<tun::TunPacketIo> packet_io, DirectReplyQueue::Sender replies) {
  // Refused before any socket or route exists, and reported as an error, whereas the hand-off path
  // returns success for a refused peer.
  if (!game::fallback_peer_eligible(send.peer)) {
    co_return base::err(TunUdpFlowError::rejected_peer(fmt::format("{}", fmt::streamed(send.peer))));
  }
  DirectRouteLeaseTable& table = direct_route_leases(context);
  // The port is left out because routes are per host: two peers on one address share a single
  // route set-up. to_v4() throws for an IPv6 address, so the check above must come first.
  const std::uint32_t address = send.peer.address().to_v4().to_uint();
  // The fallback's fields are filled in at the end of this block, so a failed bind leaves it empty
  // and the next datagram tries again.
  if (!fallback.socket) {
    auto bound =
        co_await bind_direct_udp_socket(table, send.peer, context.physical_gateway, send.app_source.port(), context.warnings);
    if (!bound.ok()) co_return base::err(std::move(bound).error());
    std::error_code ec;
    const udp::endpoint local = bound->socket->local_endpoint(ec);
    if (ec) co_return base::err(TunUdpFlowError::socket(base::IoError::from_error_code(ec)));
    auto peers = std::make_shared<SharedDirectPeers>();
    auto ex = co_await asio::this_coro::executor;
    // The task copies the socket and peer pointers here, so this must precede the moves into
    // `fallback` below.
    asio::co_spawn(
        ex,
        game_fallback_reply_task(bound->socket, peers, packet_io, replies, send.app_source, context.warnings,
                                 context.counters),
        asio::detached);
    base::err_fmt("tun-udp: game P2P direct fallback socket active: client_local_port={}, first_peer={}, "
                  "direct_socket_local={}",
                  send.app_source.port(), fmt::streamed(send.peer), fmt::streamed(local));
    fallback.leases = std::move(bound->leases);
    fallback.socket = std::move(bound->socket);
    // Binding already took care of the first peer's route, so the insert below finds its address
    // and skips preparation.
    fallback.routed = {address};
    fallback.peers = std::move(peers);
  }
  // Insertion succeeds just for a new address. After first peer A, a datagram to B prepares a
  // route and one to another port on A does not.
  if (fallback.routed.insert(address).second) {
    auto ex = co_await asio::this_coro::executor;
    auto lease = co_await table.prepare(ex, send.peer, context.physical_gateway);
    if (!lease.ok()) co_return base::err(std::move(lease).error());
    // Preparation can succeed without yielding a lease; one that is given is held in the fallback
    // beside its socket.
    if (*lease) fallback.leases.push_back(std::move(**lease));
  }
  {
    // The reply task reads this map concurrently, so the entry goes in under the lock and before
    // the send.
    std::lock_guard lock(fallback.peers->mu);
    remember_direct_peer(fallback.peers->peers, send.peer, send.app_destination.address().to_v4(),
                         send.app_destination.port());
  }
  auto [ec, n] = co_await fallback.socket->async_send_to(asio::buffer(send.payload.data(), send.payload.size()),
                                                         send.peer, use_tuple);
  if (ec) co_return base::err(TunUdpFlowError::socket(base::IoError::from_error_code(ec)));
  context.counters.add(obs::Counter::data_bytes_sent, n);
  co_return FlowResult{};
}

asio::awaitable<void> game_fallback_reply_task(std::shared_ptr<udp::socket> socket,
                                               std::shared_ptr<SharedDirectPeers> peers,
                                               std::shared_ptr<tun::TunPacketIo> packet_io,
                                               DirectReplyQueue::Sender replies, udp::endpoint app_source,
                                               base::ThrottledWarnings& warnings, obs::TransportCounters& counters) {
  std::vector<std::uint8_t> buffer(kDirectUdpReceiveBuffer);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, use_tuple);
    if (ec) co_return;
    std::optional<udp::endpoint> source;
    {
      // The address is copied out under the lock, so delivery is awaited without holding it.
      std::lock_guard lock(peers->mu);
      source = lookup_direct_peer(peers->peers, from);
    }
    if (!source) {
      warnings.warn(
          "game_direct_unknown_reply_peer",
          fmt::format("tun-udp: drop game direct fallback reply from unexpected peer {}", fmt::streamed(from)));
      continue;
    }
    if (!co_await deliver_udp_reply(packet_io->first_lane(), *source, app_source, base::ByteSpan(buffer.data(), n),
                                    counters)) {
      co_return;
    }
    // Reported after successful delivery, and for IPv4 alone because the report holds a 32-bit
    // address. The outcome is discarded, so a failed report does not stop later replies from
    // reaching the application.
    if (from.address().is_v4()) {
      (void)co_await replies.async_send(DirectReplySource{from.address().to_v4().to_uint(), from.port()}, use_tuple);
    }
  }
}

}  // namespace velt::client
