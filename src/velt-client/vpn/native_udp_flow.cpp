/*
 * Carries one captured UDP flow to an upstream server over a connected UDP socket and brings the
 * replies back to the adapter. Set-up picks the server's IPv4 address and the sealing state; the
 * flow then sends its first datagram and starts several loops that race, and the first loop to
 * finish ends the flow for the others. An outgoing datagram is classified, judged, offered to the
 * peer-to-peer machine, then sealed and sent; an incoming packet is opened, matched by association
 * id and written to the adapter under the address the application expects. The loops share
 * timestamps, maps and sockets without locks, which works because they run on one strand and
 * interleave only at suspension points.
 */
#include "native_udp_flow.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "direct_udp_flow.hpp"
#include "udp_reply.hpp"
#include "velt/base/output.hpp"
#include "velt/base/secret.hpp"
#include "velt/base/strand.hpp"
#include "velt/client/game/udp_verdict.hpp"
#include "velt/client/routing/route_log.hpp"
#include "velt/client/upstream/canonical_session.hpp"
#include "velt/client/upstream/server_addr.hpp"
#include "velt/client/upstream/upstream_pool.hpp"
#include "velt/crypto/hash.hpp"
#include "velt/net/asio_addr.hpp"
#include "velt/obs/transport_counters.hpp"
#include "velt/platform/udp_socket.hpp"
#include "velt/tun/ipv4.hpp"
#include "velt/veil/native_udp.hpp"
#include "velt/veil/native_udp_legacy.hpp"
#include "velt/veil/protocol_labels.hpp"
#include "velt/base/warn_throttled.hpp"

namespace velt::client {
namespace {

using asio::ip::address_v4;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
// Socket operations finish with the error code as a value instead of an exception, so a failed
// send or receive can be turned into a flow error or ignored where it happens.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

using FlowResult = base::Result<void, TunUdpFlowError>;
// What handling one event asks of the flow: nothing (go on), or its end.
using FlowEnd = std::optional<FlowResult>;

TunUdpFlowError socket_error(const std::error_code& ec) {
  return TunUdpFlowError::socket(base::IoError::from_error_code(ec));
}

// Stores the value in network byte order, so 56 becomes the bytes 0x00 0x38. There is no bounds
// check: both at and at + 1 must lie inside the buffer.
void put_u16(base::Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// The checksum field inside the range must still be zero when this runs, and the range must lie
// inside the buffer.
std::uint16_t checksum_of(const base::Bytes& b, std::size_t from, std::size_t len) {
  return tun::checksum_finish(tun::checksum_add(0, std::span<const std::uint8_t>(b.data() + from, len)));
}

// The state of one flow; its loops run on one strand.
class NativeFlow {
 public:
  // Both ends of the reply queue are kept here: the sender is lent to the direct fallback sockets,
  // the receiver is drained by direct_reply_loop. Holding a sender also keeps the queue from
  // ending while the flow lives.
  explicit NativeFlow(NativeUdpFlowStart start, udp::socket socket)
      : s_(std::move(start)), socket_(std::move(socket)) {
    auto [tx, rx] = DirectReplyQueue::create(kDirectReplyChannelCapacity);
    reply_tx_ = std::move(tx);
    reply_rx_ = std::move(rx);
  }

  asio::awaitable<FlowResult> run();

 private:
  const TunFlowContext& ctx() const { return *s_.context; }
  const RuntimeConfig& config() const { return *s_.context->config; }
  base::Clock& clock() const { return s_.context->clock; }
  std::uint16_t app_port() const { return s_.first.source.port(); }
  // Null means the flow uses the legacy format. The pointer refers into s_, so it is good for as
  // long as this object is.
  const std::shared_ptr<veil::NativeUdpOwner>* canonical() const {
    return std::get_if<std::shared_ptr<veil::NativeUdpOwner>>(&s_.setup.owner);
  }
  // A legacy flow has no expiry here, so the answer is then false.
  bool session_expired() const {
    const auto* owner = canonical();
    return owner && (*owner)->expired(clock().now());
  }
  // The flow is idle from here on without an application datagram or a reply.
  base::Clock::TimePoint idle_deadline() const { return std::max(last_app_, last_receive_) + idle_; }

  // The association id goes into the sealed datagram, which is how deliver later recognises
  // replies to this flow. An empty payload is allowed and serves as the keepalive.
  base::Result<base::Bytes, TunUdpFlowError> seal(const net::TargetAddr& target, std::uint16_t port,
                                                  base::ByteSpan payload) const {
    auto sealed = veil::seal_native_udp_datagram(s_.setup.owner, assoc_, target, port, payload, clock().now());
    if (!sealed.ok()) return base::err(TunUdpFlowError::seal(std::move(sealed).error()));
    return std::move(sealed).value();
  }
  // No destination is given because the socket is already connected to the server.
  asio::awaitable<std::error_code> send(const base::Bytes& packet) {
    auto [ec, n] = co_await socket_.async_send(asio::buffer(packet), use_tuple);
    (void)n;
    co_return ec;
  }
  // The realtime copy of a sealed packet; its failure is ignored.
  asio::awaitable<bool> maybe_duplicate(const base::Bytes& packet, std::size_t payload_len) {
    // True means that a copy was attempted, not that it left. The copy is the same sealed bytes,
    // and it touches neither the byte counter nor last_send_.
    if (!game::duplicates_realtime_datagram(s_.flow, payload_len, config())) co_return false;
    (void)co_await send(packet);
    co_return true;
  }
  // Records which address the application used for a target, so that replies can carry it as their
  // source. An IPv4 target is keyed by address and port. A domain is keyed by port alone, since
  // the address that answers for it is not known here; a later domain on the same port replaces
  // the earlier one.
  void remember(const UdpTarget& t) {
    if (auto a = net::ipv4_of(t.target)) {
      source_map_[udp::endpoint(*a, t.port)] = t.app_dst;
    } else if (t.target.kind == net::TargetAddr::Kind::Domain) {
      domain_ports_[t.port] = t.app_dst.address().to_v4();
    }
  }
  udp::endpoint reply_source(const net::TargetAddr& from, std::uint16_t port) const {
    const udp::endpoint& first = s_.target.app_dst;
    auto a = net::ipv4_of(from);
    if (!a) return first;
    if (auto it = source_map_.find(udp::endpoint(*a, port)); it != source_map_.end()) return it->second;
    if (auto it = domain_ports_.find(port); it != domain_ports_.end()) return udp::endpoint(it->second, port);
    return udp::endpoint(first.address(), port);
  }

  asio::awaitable<FlowResult> app_loop();
  asio::awaitable<FlowResult> server_loop();
  asio::awaitable<FlowResult> direct_reply_loop();
  asio::awaitable<FlowResult> timer_loop();
  asio::awaitable<FlowResult> expiry_watch();

  asio::awaitable<FlowEnd> on_app_datagram(tun::TunUdpDatagram d);
  void trim_backlog(tun::TunUdpDatagram& d);
  asio::awaitable<void> hand_off(const game::UdpVerdict& verdict, const DirectSend& send);
  asio::awaitable<FlowEnd> send_native(const game::NativeDatagramVerdict& verdict, const tun::TunUdpDatagram& d,
                                       const udp::endpoint& app_dst);
  asio::awaitable<FlowEnd> on_server_packet(base::ByteSpan packet);
  asio::awaitable<FlowEnd> deliver(const veil::TwxpDatagram& d);
  asio::awaitable<void> keepalive_tick();
  asio::awaitable<FlowResult> send_direct_fallback(const udp::endpoint& peer, base::ByteSpan payload);

  NativeUdpFlowStart s_;
  udp::socket socket_;
  // Zero until run() draws an id; zero is not an id that next_native_association_id returns.
  std::uint32_t assoc_ = 0;
  std::string local_text_;
  DirectPeerMap source_map_;
  std::unordered_map<std::uint16_t, address_v4> domain_ports_;
  // The time of the last successful send, keepalives included. It decides when a keepalive is due
  // but has no part in the idle deadline, otherwise keepalives would hold a dead flow open.
  base::Clock::TimePoint last_send_{};
  // Moves only when a reply opens correctly and carries this flow's association id.
  base::Clock::TimePoint last_receive_{};
  base::Clock::TimePoint last_app_{};
  // Empty until the first "fragmentation needed" signal, which is therefore not held back by the
  // minimum gap.
  std::optional<base::Clock::TimePoint> last_pmtu_;
  std::chrono::seconds idle_ = kNativeUdpIdle;
  DirectReplyQueue::Sender reply_tx_;
  DirectReplyQueue::Receiver reply_rx_;
  GameDirectFallback fallback_;
  DirectHandOff hand_off_;
  udp::endpoint current_app_dst_;  // of the datagram the GameP2P machine looks at
  UdpRouteCache routes_;
  // Optional because it needs the association id and the local address, which exist only once
  // run() has started. The loops dereference it unchecked, so it must be filled before they start.
  std::optional<game::GameP2pMachine> p2p_;
};

// Prepares the flow, sends the first datagram itself, then hands over to the loops. Until the
// loops start, a sealing or socket failure ends the flow with that error.
asio::awaitable<FlowResult> NativeFlow::run() {
  const RuntimeConfig& cfg = config();
  const UdpTarget& t = s_.target;
  std::error_code ec;
  const udp::endpoint local = socket_.local_endpoint(ec);
  if (ec) co_return base::err(socket_error(ec));
  assoc_ = next_native_association_id();
  local_text_ = fmt::format("{}", fmt::streamed(local));
  base::err_fmt(
      "tun-udp: native UDP side-channel active: assoc_id={}, client_local_port={}, target={}:{}, payload={} bytes, "
      "native_socket_local={}, upstream={}",
      assoc_, app_port(), t.target.display(), t.port, s_.first.payload.size(), local_text_,
      fmt::streamed(s_.setup.server));

  remember(t);
  idle_ = s_.flow.game_flow ? kNativeUdpGameIdle : kNativeUdpIdle;
  // The two callbacks capture this, so the object must stay where it is from here until run() has
  // finished.
  p2p_.emplace(
      game::GameP2pMachine::Identity{assoc_, app_port(), local_text_}, s_.flow.p2p, clock(),
      [this](const udp::endpoint& peer, base::ByteSpan payload) { return send_direct_fallback(peer, payload); },
      [this](std::string_view key, std::string_view message) { ctx().warnings.warn(key, message); });
  // The machine sees the first datagram here, before the size check; later ones reach it through
  // on_datagram in send_native.
  p2p_->on_first_datagram(t.target, t.port, s_.first.payload);

  // True only under the drop policy. The flow then ends as a success without having sent anything
  // to the server, while the application is told to use smaller datagrams.
  if (log_oversized_native_udp(cfg, t.target, t.port, s_.first.payload.size())) {
    co_await signal_native_udp_pmtu(ctx().warnings, ctx().counters, s_.packet_io->first_lane(), last_pmtu_,
                                    clock().now(), cfg.native_udp_max_payload, s_.first.payload.size(),
                                    s_.first.source, t.app_dst);
    co_return FlowResult{};
  }
  auto sealed = seal(t.target, t.port, s_.first.payload);
  if (!sealed.ok()) co_return base::err(std::move(sealed).error());
  if (auto sent = co_await send(*sealed)) co_return base::err(socket_error(sent));
  // All three start at the same moment. Left at their default values they could make the flow look
  // long idle, and the timer's immediate first tick would send a needless keepalive.
  last_send_ = last_receive_ = last_app_ = clock().now();
  // Counts the application's payload bytes, not the larger sealed size.
  ctx().counters.add(obs::Counter::data_bytes_sent, s_.first.payload.size());
  if (co_await maybe_duplicate(*sealed, s_.first.payload.size())) {
    ctx().warnings.warn(
        "native_udp_duplicate_realtime",
        fmt::format("tun-udp: native UDP same-path duplication active for assoc_id={} src_port={}; relay "
                    "dedups the copy",
                    assoc_, app_port()));
  }

  FlowResult result;
  // The race yields a variant with one alternative per loop, all of the same type, so whichever
  // loop ended first supplies the flow's result.
  auto pick = [](auto& ended) { return std::visit([](auto& r) { return std::move(r); }, ended); };
  // The expiry watch dereferences the canonical owner, so it may join the race only when there is
  // one. A loop that returns an error still counts as finished and ends the race; the remaining
  // loops are cancelled and have stopped before execution continues below.
  if (canonical()) {
    auto ended = co_await (app_loop() || server_loop() || direct_reply_loop() || timer_loop() || expiry_watch());
    result = pick(ended);
  } else {
    auto ended = co_await (app_loop() || server_loop() || direct_reply_loop() || timer_loop());
    result = pick(ended);
  }
  // The direct sockets belong to this flow: closing them ends their reply tasks.
  if (fallback_.socket) fallback_.socket->close(ec);
  if (hand_off_.socket) hand_off_.socket->close(ec);
  co_return result;
}

asio::awaitable<FlowResult> NativeFlow::app_loop() {
  for (;;) {
    if (session_expired()) co_return FlowResult{};
    // The deadline is fixed when the wait begins. Example with 180 s: last datagram at 0 s, reply
    // at 100 s. The wait still times out at 180 s, but the deadline is then 280 s, so the loop
    // waits again.
    auto r = co_await s_.queue.async_receive_until(clock(), idle_deadline(), asio::use_awaitable);
    if (r.status == base::ReceiveStatus::Ended) co_return FlowResult{};
    if (r.status == base::ReceiveStatus::TimedOut) {
      // A reply may have moved the deadline meanwhile.
      if (clock().now() >= idle_deadline()) co_return FlowResult{};
      continue;
    }
    // Set before the verdict, so a datagram that is later dropped still keeps the flow alive.
    last_app_ = clock().now();
    if (auto end = co_await on_app_datagram(std::move(*r.item))) co_return std::move(*end);
  }
}

// One buffer serves every receive. The packet handed on is a view into it, so its handling must be
// complete before the next receive overwrites it.
asio::awaitable<FlowResult> NativeFlow::server_loop() {
  std::vector<std::uint8_t> buffer(kNativeUdpReceiveBuffer);
  for (;;) {
    if (session_expired()) co_return FlowResult{};
    auto [ec, n] = co_await socket_.async_receive(asio::buffer(buffer), use_tuple);
    // A receive error ends the whole flow, whereas a packet that arrives but cannot be opened is
    // skipped.
    if (ec) co_return base::err(TunUdpFlowError::receive(base::IoError::from_error_code(ec)));
    if (auto end = co_await on_server_packet(base::ByteSpan(buffer.data(), n))) co_return std::move(*end);
  }
}

// Tells the peer-to-peer machine which peers answered on the direct path. It does not touch
// last_receive_, so these replies do not extend the idle deadline.
asio::awaitable<FlowResult> NativeFlow::direct_reply_loop() {
  for (;;) {
    auto from = co_await reply_rx_.async_receive(asio::use_awaitable);
    if (!from) co_return FlowResult{};  // not while the flow holds the sender
    p2p_->on_direct_reply(address_v4(from->address), from->port);
  }
}

asio::awaitable<FlowResult> NativeFlow::timer_loop() {
  auto next = clock().now();
  for (;;) {
    co_await clock().sleep_until(next);
    if (session_expired()) co_return FlowResult{};
    p2p_->on_summary_tick();
    co_await keepalive_tick();
    // Counted from the planned time and not from now, so a slow tick does not shift the later
    // ones. After a long stall the missed ticks run one after another without waiting.
    next += kNativeUdpTick;
  }
}

// Ends the flow at expiry even when it is silent; the other loops test for expiry only between
// waits. The expiry time is read once, when the loop starts.
asio::awaitable<FlowResult> NativeFlow::expiry_watch() {
  co_await clock().sleep_until((*canonical())->expires_at());
  co_return FlowResult{};
}

asio::awaitable<void> NativeFlow::keepalive_tick() {
  auto now = clock().now();
  if (now - last_send_ >= kNativeUdpTick) {
    // The keepalive is an empty payload for the first datagram's target. If sealing or sending
    // fails, last_send_ stays as it was and the next tick tries again; the flow goes on.
    auto sealed = seal(s_.target.target, s_.target.port, {});
    if (sealed.ok() && !co_await send(*sealed)) last_send_ = now;
  }
  // Read again because the send may have suspended for a while and a reply may have arrived
  // meanwhile.
  now = clock().now();
  // Warns only when something went out within the last 15 s yet nothing came back for at least 10
  // s. Example: last send 3 s ago and last reply 12 s ago warns with "silent for 12s". A keepalive
  // sent just above counts as outgoing traffic.
  if (s_.flow.dispatcher_game_flag && now - last_send_ < kNativeUdpTick &&
      now - last_receive_ >= std::chrono::seconds(10)) {
    const auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - last_receive_).count();
    ctx().warnings.warn("native_udp_dead_path",
                        fmt::format("tun-udp: native UDP relay assoc_id={} src_port={} silent for {}s despite outgoing "
                                    "traffic; outer path may be dropped",
                                    assoc_, app_port(), silent));
  }
}

// The machine calls this while send_native waits for on_datagram, so current_app_dst_ must already
// hold that datagram's destination. Replies on the direct path are reported through reply_tx_.
asio::awaitable<FlowResult> NativeFlow::send_direct_fallback(const udp::endpoint& peer, base::ByteSpan payload) {
  co_return co_await open_game_direct_fallback(GameFallbackSend{peer, payload, current_app_dst_, s_.first.source},
                                               fallback_, ctx(), s_.packet_io, reply_tx_);
}

// A packet that cannot be opened is ignored, so a stray or damaged datagram does not end the flow.
asio::awaitable<FlowEnd> NativeFlow::on_server_packet(base::ByteSpan packet) {
  if (const auto* owner = canonical()) {
    auto opened = veil::open_udp_v2_packet(**owner, packet, clock().now());
    if (!opened.ok()) co_return std::nullopt;
    // A path challenge gets its ready-made answer at once. It moves neither last_send_ nor
    // last_receive_, so it affects neither keepalives nor the idle deadline.
    if (auto* answer = std::get_if<veil::UdpV2PathChallengeAnswer>(&*opened)) {
      (void)co_await send(answer->packet);
      co_return std::nullopt;
    }
    if (auto* datagram = std::get_if<veil::TwxpDatagram>(&*opened)) co_return co_await deliver(*datagram);
    co_return std::nullopt;
  }
  auto& legacy = *std::get<std::shared_ptr<veil::LegacyNativeUdpOwner>>(s_.setup.owner);
  auto datagram = veil::receive_legacy_udp_datagram(legacy, packet);
  if (!datagram.ok()) co_return std::nullopt;
  co_return co_await deliver(*datagram);
}

// A reply for another association is ignored before it can refresh last_receive_. If the reply
// cannot be handed to the adapter, the flow ends as a success.
asio::awaitable<FlowEnd> NativeFlow::deliver(const veil::TwxpDatagram& d) {
  if (d.assoc_id != assoc_) co_return std::nullopt;
  last_receive_ = clock().now();
  p2p_->on_reply(d.target, d.port, d.payload);
  const udp::endpoint source = reply_source(d.target, d.port);
  if (!co_await deliver_udp_reply(s_.packet_io->first_lane(), source, s_.first.source, d.payload, ctx().counters)) {
    co_return FlowResult{};
  }
  co_return std::nullopt;
}

// Replaces d with the newest waiting datagram. Example: with 33 waiting behind d, d and the first
// 32 are dropped, the last is kept and 33 is reported; with 32 waiting nothing is dropped.
// Receiving stops at the first failure, and a closed queue is then noticed by app_loop.
void NativeFlow::trim_backlog(tun::TunUdpDatagram& d) {
  if (!s_.flow.dispatcher_game_flag || s_.queue.len() < kNativeUdpBacklogTrim) return;
  std::size_t dropped = 0;
  for (auto next = s_.queue.try_receive(); next.ok(); next = s_.queue.try_receive()) {
    d = std::move(next).value();
    ++dropped;
  }
  if (dropped > 0) {
    ctx().warnings.warn("native_udp_drop_oldest",
                        fmt::format("tun-udp: relay backlog for assoc src_port={}; dropped {} stale datagram(s), kept "
                                    "newest to cut rubber-banding",
                                    app_port(), dropped));
  }
}

// Judges a single datagram. Target and route are worked out per datagram, because one application
// port may talk to several destinations within a flow.
asio::awaitable<FlowEnd> NativeFlow::on_app_datagram(tun::TunUdpDatagram d) {
  const TunFlowContext& c = ctx();
  const RuntimeConfig& cfg = config();
  // A game flow that fell behind sends only the newest datagram.
  trim_backlog(d);
  auto t = classify_tun_udp_target(d, *c.fake_ips, app_port());
  if (!t) co_return std::nullopt;
  // The route lookup is passed as a function, so it runs only if the verdict asks for it, and its
  // answers are cached in routes_ for this flow.
  const game::NativeDatagramVerdict verdict =
      game::native_datagram_verdict({t->target, t->port, d.payload}, s_.flow, cfg, [&] {
        return lookup_cached_udp_route(routes_, UdpRouteQuery{t->target, t->port, s_.flow.owner, s_.flow.game_flow},
                                       cfg, *c.upstream_table, *c.rule_set, clock());
      });
  switch (verdict.action) {
    case game::UdpAction::Native:
      co_return co_await send_native(verdict, d, t->app_dst);
    case game::UdpAction::Direct: {
      // Named, not a temporary of the co_await expression: g++ 12 destroys
      // such temporaries of a class with owning members wrongly.
      const DirectSend send{t->target, t->port, d.payload, t->app_dst, d.source};
      co_await hand_off(verdict, send);
      co_return std::nullopt;
    }
    case game::UdpAction::Drop:
      // The socket and the sealing state belong to the upstream chosen at set-up, so a datagram
      // now routed to a different upstream cannot go out here.
      if (verdict.reason == game::UdpReason::UpstreamSwitched) {
        base::err_fmt(
            "tun-udp: drop native UDP datagram for {} because routing switched upstream from {} to {} within one "
            "client UDP flow",
            format_target(t->target, t->port), s_.flow.upstream, verdict.upstream);
      }
      log_keyed_drop(c.warnings, verdict.reason, *c.classifiers, t->target, t->port);
      co_return std::nullopt;
    case game::UdpAction::Block:
    case game::UdpAction::Tunnel:
      co_return std::nullopt;
  }
  co_return std::nullopt;
}

// A failed direct send is printed and goes no further: the native path may still work, so the flow
// continues.
asio::awaitable<void> NativeFlow::hand_off(const game::UdpVerdict& verdict, const DirectSend& send) {
  auto sent = co_await send_direct_hand_off(send, hand_off_, ctx(), s_.packet_io);
  if (sent.ok()) co_return;
  const char* kind = verdict.reason == game::UdpReason::DirectGame ? "direct game UDP" : "direct UDP";
  base::err_fmt("tun-udp: {} egress failed for {} from native flow: {}", kind, format_target(send.target, send.port),
                sent.error().display());
}

asio::awaitable<FlowEnd> NativeFlow::send_native(const game::NativeDatagramVerdict& verdict,
                                                 const tun::TunUdpDatagram& d, const udp::endpoint& app_dst) {
  const RuntimeConfig& cfg = config();
  const game::UdpDatagramFacts& facts = verdict.datagram;
  // Must be set before on_datagram, which may call send_direct_fallback and read it.
  current_app_dst_ = app_dst;
  const game::GameP2pVerdict p2p = co_await p2p_->on_datagram(verdict.p2p_datagram(d.source, d.destination));
  // The datagram has already gone to the peer directly or is to be dropped, so it must not also be
  // sent through the server.
  if (p2p == game::GameP2pVerdict::SentDirect || p2p == game::GameP2pVerdict::Drop) co_return std::nullopt;

  // Recorded before the send: the send can suspend, and a reply handled meanwhile must already
  // find its source address.
  remember(UdpTarget{facts.target, facts.port, app_dst});
  // Unlike the oversized first datagram in run(), one met here is skipped and the flow goes on.
  if (log_oversized_native_udp(cfg, facts.target, facts.port, d.payload.size())) {
    co_await signal_native_udp_pmtu(ctx().warnings, ctx().counters, s_.packet_io->first_lane(), last_pmtu_,
                                    clock().now(), cfg.native_udp_max_payload, d.payload.size(), d.source, app_dst);
    co_return std::nullopt;
  }
  verdict.native_sent(ctx().policy_log, cfg);
  auto sealed = seal(facts.target, facts.port, d.payload);
  if (!sealed.ok()) co_return FlowEnd(base::err(std::move(sealed).error()));
  if (auto ec = co_await send(*sealed)) co_return FlowEnd(base::err(socket_error(ec)));
  last_send_ = clock().now();
  ctx().counters.add(obs::Counter::data_bytes_sent, d.payload.size());
  (void)co_await maybe_duplicate(*sealed, d.payload.size());
  // The machine's follow-up comes after the native send has succeeded, and only for a target with
  // an IPv4 address.
  if (p2p == game::GameP2pVerdict::NativeCounted) {
    if (auto a = net::ipv4_of(facts.target)) co_await p2p_->after_native_send(*a, facts.port, d.payload);
  }
  co_return std::nullopt;
}

// The socket takes the strand's executor, so its completions run in order with the flow's loops.
// Binding to port 0 lets the system choose a free port; connecting limits what is received to
// datagrams from the server. Once a step fails the later ones are skipped and its error is
// returned. The flow object stays in this coroutine's frame until run() ends, which its callbacks
// rely on.
asio::awaitable<FlowResult> run_native_flow_body(NativeUdpFlowStart start) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  std::error_code ec;
  platform::open_udp_socket(socket, udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(address_v4::any(), 0), ec);
  if (!ec) socket.connect(start.setup.server, ec);
  if (ec) co_return base::err(socket_error(ec));
  NativeFlow flow(std::move(start), std::move(socket));
  co_return co_await flow.run();
}

}  // namespace

// The atomic counter lets flows on different threads draw ids without a lock. On overflow it
// wraps: 0xFFFFFFFF is skipped, then 0 is skipped, and 1 is handed out again, so ids are unique
// only until the counter has gone round.
std::uint32_t next_native_association_id() {
  static std::atomic<std::uint32_t> counter{1};
  for (;;) {
    const std::uint32_t id = counter.fetch_add(1);
    if (id != 0 && id != veil::kPathControlAssociation) return id;
  }
}

// The configuration entry and the server address are settled before a pooled connection is
// requested, so a wrong id or a failed lookup does not occupy one. The result shares ownership of
// the session and its owner, which keeps them alive for the flow.
asio::awaitable<base::Result<NativeUdpSetup, TunUdpFlowError>> set_up_native_udp(const std::string& upstream_id,
                                                                                const TunFlowContext& context) {
  const RuntimeConfig& config = *context.config;
  auto up = std::find_if(config.upstreams.begin(), config.upstreams.end(),
                         [&](const UpstreamConfig& u) { return u.id == upstream_id; });
  if (up == config.upstreams.end()) co_return base::err(TunUdpFlowError::no_upstream(upstream_id));
  std::optional<std::string> upstream_direct;
  if (config.dns) upstream_direct = config.dns->upstream_direct;
  // The pool's own resolver: the pinned addresses first (the only ones with
  // a bypass route around the adapter), a lookup only without them.
  auto addresses = co_await resolve_server_addr(context.server_names, *up, upstream_direct);
  if (!addresses.ok()) {
    co_return base::err(
        TunUdpFlowError::server_resolve(base::IoError::custom(base::IoErrorKind::NotFound, addresses.error())));
  }
  std::optional<udp::endpoint> server;
  for (const net::SocketAddr& a : *addresses) {
    // IPv6 answers are passed over because the flow opens an IPv4 socket.
    if (!a.ip.is_v4()) continue;
    server = udp::endpoint(address_v4({a.ip.bytes[0], a.ip.bytes[1], a.ip.bytes[2], a.ip.bytes[3]}), a.port);
    break;
  }
  if (!server) co_return base::err(TunUdpFlowError::server_no_ipv4());
  auto pool = context.upstream_table->find(upstream_id);
  // An upstream without an entry and an entry with an empty pool are treated alike.
  if (pool == context.upstream_table->end() || !pool->second) {
    co_return base::err(TunUdpFlowError::no_pool(upstream_id));
  }
  auto lease = co_await pool->second->acquire(PoolUse::NativeUdp);
  if (!lease.ok()) co_return base::err(TunUdpFlowError::acquire(std::move(lease).error()));
  // A connection with a canonical session seals with that session's owner; without one, execution
  // falls through to the legacy key below.
  if (std::shared_ptr<CanonicalSession> session = lease->canonical) {
    if (!session->owner || session->owner->expired(context.clock.now())) {
      // An expired session cannot carry native UDP: this connection is not
      // offered for it again.
      session->native_udp_retired.store(true);
      co_return base::err(TunUdpFlowError::expired());
    }
    co_return NativeUdpSetup{session->owner, session, *server};
  }
  // The legacy key is the SHA-256 of the label followed by the UUID, so it depends on the
  // configuration alone and is the same for every connection to this upstream.
  auto uuid = veil::parse_uuid(up->uuid);
  if (!uuid.ok()) co_return base::err(TunUdpFlowError::uuid(std::move(uuid).error()));
  // Label then UUID, written into a buffer of the final size.
  base::Bytes input(veil::kNativeUdpKeyLabel.size() + uuid->size());
  const auto after_label = std::copy(veil::kNativeUdpKeyLabel.begin(), veil::kNativeUdpKeyLabel.end(), input.begin());
  std::copy(uuid->begin(), uuid->end(), after_label);
  auto key = crypto::sha256(input);
  // The input holds the UUID in clear, so it is wiped as soon as the hash exists; the key is wiped
  // likewise once the owner has been created.
  base::secure_zero(input.data(), input.size());
  auto owner = veil::LegacyNativeUdpOwner::create(key);
  base::secure_zero(key.data(), key.size());
  co_return NativeUdpSetup{std::move(owner), nullptr, *server};
}

asio::awaitable<base::Result<void, TunUdpFlowError>> run_native_udp_flow(NativeUdpFlowStart start) {
  // The flow's loops share its state: they run on one strand.
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(base::make_strand_on(ex), run_native_flow_body(std::move(start)),
                                    asio::use_awaitable);
}

bool log_oversized_native_udp(const RuntimeConfig& config, const net::TargetAddr& target, std::uint16_t port,
                              std::size_t payload_len) {
  const std::uint64_t max = config.native_udp_max_payload;
  // Zero means no limit, and a payload equal to the limit passes. With a limit of 1200, 1200 bytes
  // pass and 1201 are reported.
  if (max == 0 || payload_len <= max) return false;
  base::err_fmt("tun-udp: native UDP oversized payload for {}: payload={} bytes, max={}, policy={}",
                format_target(target, port), payload_len, max, policy_text(config.native_udp_oversized_policy));
  return config.native_udp_oversized_policy == NativeUdpOversizedPolicy::Drop;
}

std::uint16_t native_udp_next_hop_mtu(std::uint64_t max_payload) {
  // The 28 bytes are the IPv4 header (20) and the UDP header (8). Adding in 64 bits keeps a large
  // setting from wrapping. A limit of 1200 gives 1228, 0 gives 28 and is raised to 576, and 5000
  // is cut to 1500.
  const std::uint64_t mtu = std::uint64_t{static_cast<std::uint32_t>(max_payload)} + 28;
  return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(mtu, 576, 1500));
}

base::Bytes build_frag_needed_packet(const udp::endpoint& app, const udp::endpoint& app_destination,
                                     std::size_t payload_len, std::uint16_t next_hop_mtu) {
  // The layout is 20 bytes of outer IPv4 header, 8 of ICMP header and 28 of quoted headers. Fields
  // not written below stay zero, among them the quoted UDP checksum.
  base::Bytes p(56, 0);
  // Both endpoints must be IPv4, since the conversion throws for any other address.
  const auto app_ip = app.address().to_v4().to_bytes();
  const auto dst_ip = app_destination.address().to_v4().to_bytes();
  // Capping first keeps the additions below from overflowing. A 1300-byte payload gives a quoted
  // IPv4 length of 1328 and a UDP length of 1308; 65535 bytes would give 65563 and are written as
  // 65535.
  const std::size_t quoted = std::min<std::size_t>(payload_len, 65535);
  const auto saturate = [](std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 65535)); };
  // Outer IPv4 header: from the destination to the application.
  p[0] = 0x45;
  put_u16(p, 2, 56);
  p[8] = 64;
  p[9] = 1;
  std::copy(dst_ip.begin(), dst_ip.end(), p.begin() + 12);
  std::copy(app_ip.begin(), app_ip.end(), p.begin() + 16);
  // ICMP destination unreachable, fragmentation needed.
  p[20] = 3;
  p[21] = 4;
  // Bytes 26 and 27 carry the next-hop MTU, the value from which the application's system learns
  // the smaller size.
  put_u16(p, 26, next_hop_mtu);
  // The quoted IPv4 and UDP headers of the application's datagram.
  p[28] = 0x45;
  put_u16(p, 30, saturate(quoted + 28));
  // Sets the "don't fragment" flag in the quoted header, which matches the meaning of the error:
  // the datagram was too big and could not be split.
  put_u16(p, 34, 0x4000);
  p[36] = 64;
  p[37] = 17;
  std::copy(app_ip.begin(), app_ip.end(), p.begin() + 40);
  std::copy(dst_ip.begin(), dst_ip.end(), p.begin() + 44);
  put_u16(p, 48, app.port());
  put_u16(p, 50, app_destination.port());
  put_u16(p, 52, saturate(quoted + 8));
  // The quoted header's checksum has to be written before the ICMP checksum, which covers bytes 20
  // to 55 and so includes it. The outer checksum covers only the first 20 bytes and does not
  // depend on the other two.
  put_u16(p, 38, checksum_of(p, 28, 20));
  put_u16(p, 22, checksum_of(p, 20, 36));
  put_u16(p, 10, checksum_of(p, 0, 20));
  return p;
}

asio::awaitable<void> signal_native_udp_pmtu(base::ThrottledWarnings& warnings, obs::TransportCounters& counters,
                                             tun::PacketSender& lane,
                                             std::optional<base::Clock::TimePoint>& last_signal,
                                             base::Clock::TimePoint now, std::uint64_t max_payload,
                                             std::size_t payload_len, const udp::endpoint& app,
                                             const udp::endpoint& app_destination) {
  // Within the gap nothing happens at all: no packet, no count, no warning. After a signal at 10.0
  // s, a call at 10.3 s returns here and one at 10.5 s goes through.
  if (last_signal && (*last_signal > now || now - *last_signal < kNativeUdpPmtuSignalGap)) co_return;
  // Recorded before the packet is queued, so a failed send also starts the gap; the failure itself
  // is ignored.
  last_signal = now;
  const std::uint16_t mtu = native_udp_next_hop_mtu(max_payload);
  auto packet = build_frag_needed_packet(app, app_destination, payload_len, mtu);
  counters.add(obs::Counter::pmtu_blackholes_detected);
  warnings.warn("native_udp_pmtu_signal",
                fmt::format("tun-udp: native UDP payload {}B exceeds relay max {}B; injected ICMP frag-needed "
                            "(next_hop_mtu={}) to {}:{} so the app shrinks instead of black-holing",
                            payload_len, max_payload, mtu, app.address().to_string(), app.port()));
  (void)co_await tun::send_packet(lane, tun::TunPacket(std::move(packet)));
}

}  // namespace velt::client
