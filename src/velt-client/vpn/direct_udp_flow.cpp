#include "vpn/direct_udp_flow.hpp"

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

#include "velt/base/output.hpp"
#include "velt/base/strand.hpp"
#include "velt/base/with_deadline.hpp"
#include "velt/client/routing/route_log.hpp"
#include "velt/obs/transport_counters.hpp"
#include "vpn/game_classifiers.hpp"
#include "vpn/udp_reply.hpp"
#include "vpn/warn_throttled.hpp"

namespace velt::client {

using namespace game;

namespace {

using asio::ip::address_v4;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;  // the flow ends when either loop does
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

using FlowResult = base::Result<void, TunUdpFlowError>;

bool in_block(const address_v4& a, std::uint32_t net, unsigned prefix) {
  return (a.to_uint() & (~std::uint32_t{0} << (32 - prefix))) == net;
}

void log_unsafe_target(const net::TargetAddr& target, std::uint16_t port) {
  base::err_fmt("tun-udp: drop unsafe direct UDP target {}; never tunneling it", format_target(target, port));
}

void count(obs::Counter c, std::uint64_t n = 1) { obs::transport_counters().add(c, n); }

// A receive bounded by a deadline: nothing when the deadline came first.
asio::awaitable<std::optional<std::tuple<std::error_code, std::size_t>>> receive_until(
    udp::socket& socket, std::vector<std::uint8_t>& buffer, udp::endpoint& from, base::Clock& clock,
    base::Clock::TimePoint deadline) {
  co_return co_await base::with_deadline(clock, deadline,
                                         socket.async_receive_from(asio::buffer(buffer), from, use_tuple));
}

// The state of one direct flow; touched only on the flow's strand.
struct DirectFlow {
  DirectUdpFlowStart start;
  std::shared_ptr<udp::socket> socket;
  DirectRouteLeases leases;
  std::set<std::uint32_t> routed;
  DirectPeerMap peers;
  bool turboplay = false;
  bool discovery = false;
  UdpRouteCache routes;
  base::Clock::TimePoint last_activity{};

  const TunFlowContext& ctx() const { return *start.context; }
  base::Clock& clock() const { return *start.context->clock; }
  std::uint16_t app_port() const { return start.first.source.port(); }

  // Whether a later datagram's target may leave directly at all.
  bool direct_allowed(const UdpTarget& t, base::ByteSpan payload) const {
    const net::TargetAddr& target = t.target;
    if (is_private_or_local_ipv4(target)) return true;
    const bool steam_port = t.port >= 27000 && t.port <= 27200;
    if (steam_port) {
      if (auto a = ipv4_of(target); a && valve_relay_cidr(*a)) return true;
      if (target.kind == net::TargetAddr::Kind::Domain && is_steam_domain(target.domain)) return true;
    }
    return is_game_port_public_target(target, t.port) || (turboplay && is_public_target(target)) ||
           (target.kind == net::TargetAddr::Kind::Domain && is_cloud_game_host(target.domain, t.port)) ||
           discovery || is_game_discovery_payload(payload);
  }

  asio::awaitable<void> handle(tun::TunUdpDatagram d) {
    const TunFlowContext& c = ctx();
    auto t = classify_tun_udp_target(d, *c.fake_ips, app_port());
    if (!t) co_return;
    if (c.classifiers->is_generic_udp443(c.config->block_udp_443_quic, t->target, t->port, d.payload)) {
      warn_throttled("generic_udp443_drop", "tun-udp: drop generic UDP/443 in stable mode; app should fall back to TCP HTTPS");
      co_return;
    }
    const RouteTarget route = lookup_cached_udp_route(routes, UdpRouteQuery{t->target, t->port, start.owner, turboplay},
                                                      *c.config, *c.upstream_table, *c.rule_set, clock());
    switch (route.kind) {
      case RouteTarget::Kind::Block:
        co_return;
      case RouteTarget::Kind::Tunnel:
        if (is_private_or_local_ipv4(t->target)) {
          log_never_tunnel_drop(t->target, t->port);
        } else {
          base::err_fmt("tun-udp: drop datagram for {} because direct UDP flow cannot switch to VELT upstream {}",
                        format_target(t->target, t->port), route.upstream);
        }
        co_return;
      case RouteTarget::Kind::Direct:
        break;
    }
    if (!direct_allowed(*t, d.payload)) {
      log_direct_udp_drop(*c.classifiers, t->target, t->port);
      co_return;
    }
    auto peer = co_await resolve_direct_udp_ipv4(*c.config, t->target, t->port);
    if (!peer.ok()) {
      base::err_fmt("tun-udp: direct UDP target resolution failed for {}: {}", format_target(t->target, t->port),
                    peer.error().display());
      co_return;
    }
    if (!direct_peer_eligible(*peer)) {
      log_unsafe_target(t->target, t->port);
      co_return;
    }
    const std::uint32_t address = peer->address().to_v4().to_uint();
    if (routed.insert(address).second) {
      auto ex = co_await asio::this_coro::executor;
      auto lease = co_await direct_route_leases(c).prepare(ex, *peer, c.physical_gateway);
      if (!lease.ok()) {
        routed.erase(address);
        base::err_fmt("tun-udp: direct route setup failed for {}: {}", format_target(t->target, t->port),
                      lease.error().display());
        co_return;
      }
      if (*lease) leases.push_back(std::move(**lease));
    }
    remember_direct_peer(peers, *peer, t->app_dst.address().to_v4(), t->app_dst.port());
    auto [ec, n] = co_await socket->async_send_to(asio::buffer(d.payload), *peer, use_tuple);
    if (ec) {
      base::err_fmt("tun-udp: direct UDP send failed for {}: {}", format_target(t->target, t->port),
                    base::IoError::from_error_code(ec).display());
      co_return;
    }
    count(obs::Counter::data_bytes_sent, n);
  }

  asio::awaitable<FlowResult> app_loop() {
    for (;;) {
      const auto deadline = last_activity + kDirectUdpFlowIdle;
      auto r = co_await start.queue.async_receive_until(clock(), deadline, asio::use_awaitable);
      if (r.status == base::ReceiveStatus::Ended) co_return FlowResult{};
      if (r.status == base::ReceiveStatus::TimedOut) {
        // A reply may have moved the deadline meanwhile.
        if (clock().now() >= last_activity + kDirectUdpFlowIdle) co_return FlowResult{};
        continue;
      }
      last_activity = clock().now();
      co_await handle(std::move(*r.item));
    }
  }

  asio::awaitable<FlowResult> socket_loop() {
    std::vector<std::uint8_t> buffer(kDirectUdpReceiveBuffer);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, use_tuple);
      if (ec) co_return base::err(TunUdpFlowError::socket(base::IoError::from_error_code(ec)));
      last_activity = clock().now();
      auto source = lookup_direct_peer(peers, from);
      if (!source) {
        warn_throttled("direct_udp_unknown_reply_peer",
                       fmt::format("tun-udp: drop direct UDP reply from unexpected peer {}; known_peers={}",
                                   fmt::streamed(from), peers.size()));
        continue;
      }
      if (!co_await deliver_udp_reply(start.packet_io->outbound, *source, start.first.source,
                                      base::ByteSpan(buffer.data(), n))) {
        co_return FlowResult{};
      }
    }
  }
};

asio::awaitable<FlowResult> run_direct_flow_body(DirectUdpFlowStart start) {
  DirectFlow f{std::move(start), {}, {}, {}, {}, false, false, {}, {}};
  const TunFlowContext& c = f.ctx();
  const UdpTarget& t = f.start.target;
  auto peer = co_await resolve_direct_udp_ipv4(*c.config, t.target, t.port);
  if (!peer.ok()) co_return base::err(std::move(peer).error());
  f.turboplay = is_turboplay_process(*c.config, f.start.owner);
  f.discovery = is_game_discovery_payload(f.start.first.payload);
  if (!direct_peer_eligible(*peer)) {
    log_unsafe_target(t.target, t.port);
    co_return FlowResult{};
  }
  auto bound = co_await bind_direct_udp_socket(direct_route_leases(c), *peer, c.physical_gateway, f.app_port());
  if (!bound.ok()) co_return base::err(std::move(bound).error());
  f.leases = std::move(bound->leases);
  f.socket = std::move(bound->socket);
  f.routed.insert(peer->address().to_v4().to_uint());
  std::error_code lec;
  const udp::endpoint local = f.socket->local_endpoint(lec);
  base::err_fmt("tun-udp: direct UDP egress active: client_local_port={}, target={}:{}, direct_socket_local={}",
                f.app_port(), t.target.display(), t.port, fmt::streamed(local));
  remember_direct_peer(f.peers, *peer, t.app_dst.address().to_v4(), t.app_dst.port());
  auto [ec, n] = co_await f.socket->async_send_to(asio::buffer(f.start.first.payload), *peer, use_tuple);
  if (ec) co_return base::err(TunUdpFlowError::socket(base::IoError::from_error_code(ec)));
  count(obs::Counter::data_bytes_sent, n);
  f.last_activity = f.clock().now();
  auto ended = co_await (f.app_loop() || f.socket_loop());
  co_return std::visit([](auto& r) { return std::move(r); }, ended);
}

}  // namespace

bool direct_peer_eligible(const udp::endpoint& peer) {
  if (!peer.address().is_v4()) return false;
  const address_v4 a = peer.address().to_v4();
  const bool private_range = in_block(a, 0x0A000000, 8) || in_block(a, 0x64400000, 10) ||
                             in_block(a, 0xAC100000, 12) || in_block(a, 0xC0A80000, 16);
  if (private_range && a != address_v4({10, 7, 0, 255}) && !is_local_discovery_port(peer.port())) return true;
  return is_direct_udp_eligible(peer) || is_direct_udp_eligible_game(peer);
}

asio::awaitable<FlowResult> run_direct_udp_flow(DirectUdpFlowStart start) {
  // The flow's two loops share its state: they run on one strand.
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(base::make_strand_on(ex), run_direct_flow_body(std::move(start)),
                                    asio::use_awaitable);
}

asio::awaitable<FlowResult> start_direct_udp_flow(const DirectSend& send, const TunFlowContext& context,
                                                  std::shared_ptr<tun::TunPacketIo> packet_io) {
  auto peer = co_await resolve_direct_udp_ipv4(*context.config, send.target, send.port);
  if (!peer.ok()) co_return base::err(std::move(peer).error());
  if (!direct_peer_eligible(*peer)) {
    log_unsafe_target(send.target, send.port);
    co_return FlowResult{};
  }
  auto bound = co_await bind_direct_udp_socket(direct_route_leases(context), *peer, context.physical_gateway,
                                               send.app_source.port());
  if (!bound.ok()) co_return base::err(std::move(bound).error());
  auto [ec, n] = co_await bound->socket->async_send_to(asio::buffer(send.payload.data(), send.payload.size()),
                                                       *peer, use_tuple);
  if (ec) co_return base::err(TunUdpFlowError::socket(base::IoError::from_error_code(ec)));
  count(obs::Counter::data_bytes_sent, n);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex,
                 direct_udp_reply_task(bound->socket, *peer, send.app_destination, send.app_source,
                                       std::move(packet_io), *context.clock),
                 asio::detached);
  // The leases go here: each route stays until its last arming has run out.
  co_return FlowResult{};
}

asio::awaitable<void> direct_udp_reply_task(std::shared_ptr<udp::socket> socket, udp::endpoint peer,
                                            udp::endpoint app_destination, udp::endpoint app_source,
                                            std::shared_ptr<tun::TunPacketIo> packet_io, base::Clock& clock) {
  std::vector<std::uint8_t> buffer(kDirectUdpReceiveBuffer);
  for (;;) {
    udp::endpoint from;
    auto got = co_await receive_until(*socket, buffer, from, clock, clock.now() + kDirectReplyWait);
    if (!got || std::get<0>(*got)) co_return;
    if (from != peer) continue;
    if (!co_await deliver_udp_reply(packet_io->outbound, app_destination, app_source,
                                    base::ByteSpan(buffer.data(), std::get<1>(*got)))) {
      co_return;
    }
  }
}

asio::awaitable<FlowResult> open_game_direct_fallback(
    const GameFallbackSend& send, GameDirectFallback& fallback, const TunFlowContext& context,
    std::shared_ptr<tun::TunPacketIo> packet_io, DirectReplyQueue::Sender replies) {
  if (!is_direct_udp_eligible(send.peer)) {
    co_return base::err(TunUdpFlowError::rejected_peer(fmt::format("{}", fmt::streamed(send.peer))));
  }
  DirectRouteLeaseTable& table = direct_route_leases(context);
  const std::uint32_t address = send.peer.address().to_v4().to_uint();
  if (!fallback.socket) {
    auto bound = co_await bind_direct_udp_socket(table, send.peer, context.physical_gateway, send.app_source.port());
    if (!bound.ok()) co_return base::err(std::move(bound).error());
    std::error_code ec;
    const udp::endpoint local = bound->socket->local_endpoint(ec);
    if (ec) co_return base::err(TunUdpFlowError::socket(base::IoError::from_error_code(ec)));
    auto peers = std::make_shared<SharedDirectPeers>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, game_fallback_reply_task(bound->socket, peers, packet_io, replies, send.app_source),
                   asio::detached);
    base::err_fmt("tun-udp: game P2P direct fallback socket active: client_local_port={}, first_peer={}, "
                  "direct_socket_local={}",
                  send.app_source.port(), fmt::streamed(send.peer), fmt::streamed(local));
    fallback.leases = std::move(bound->leases);
    fallback.socket = std::move(bound->socket);
    fallback.routed = {address};
    fallback.peers = std::move(peers);
  }
  if (fallback.routed.insert(address).second) {
    auto ex = co_await asio::this_coro::executor;
    auto lease = co_await table.prepare(ex, send.peer, context.physical_gateway);
    if (!lease.ok()) co_return base::err(std::move(lease).error());
    if (*lease) fallback.leases.push_back(std::move(**lease));
  }
  {
    std::lock_guard lock(fallback.peers->mu);
    remember_direct_peer(fallback.peers->peers, send.peer, send.app_destination.address().to_v4(),
                         send.app_destination.port());
  }
  auto [ec, n] = co_await fallback.socket->async_send_to(asio::buffer(send.payload.data(), send.payload.size()),
                                                         send.peer, use_tuple);
  if (ec) co_return base::err(TunUdpFlowError::socket(base::IoError::from_error_code(ec)));
  count(obs::Counter::data_bytes_sent, n);
  co_return FlowResult{};
}

asio::awaitable<void> game_fallback_reply_task(std::shared_ptr<udp::socket> socket,
                                               std::shared_ptr<SharedDirectPeers> peers,
                                               std::shared_ptr<tun::TunPacketIo> packet_io,
                                               DirectReplyQueue::Sender replies, udp::endpoint app_source) {
  std::vector<std::uint8_t> buffer(kDirectUdpReceiveBuffer);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, use_tuple);
    if (ec) co_return;
    std::optional<udp::endpoint> source;
    {
      std::lock_guard lock(peers->mu);
      source = lookup_direct_peer(peers->peers, from);
    }
    if (!source) {
      warn_throttled("game_direct_unknown_reply_peer",
                     fmt::format("tun-udp: drop game direct fallback reply from unexpected peer {}",
                                 fmt::streamed(from)));
      continue;
    }
    if (!co_await deliver_udp_reply(packet_io->outbound, *source, app_source, base::ByteSpan(buffer.data(), n))) {
      co_return;
    }
    if (from.address().is_v4()) {
      (void)co_await replies.async_send(DirectReplySource{from.address().to_v4().to_uint(), from.port()}, use_tuple);
    }
  }
}

}  // namespace velt::client
