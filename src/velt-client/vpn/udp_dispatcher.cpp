/*
 * Gives each UDP datagram a flow key and passes it to that flow's queue, starting a new flow when
 * the key has none or its task has ended. run_udp_dispatcher receives a datagram, finds its owner
 * and calls dispatch, which asks decide for the key and then sends without waiting. decide both
 * reads and updates the per-source times in relay_activity_ and game_sources_, so the outcome for
 * one datagram depends on those before it. The maps have no lock: the one coroutine that calls
 * dispatch and tick owns them.
 */
#include "udp_dispatcher.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "udp_target.hpp"
#include "velt/base/strand.hpp"
#include "velt/base/task_end.hpp"
#include "velt/base/warn_throttled.hpp"
#include "velt/client/game/udp_dispatch.hpp"

namespace velt::client {
namespace {

using asio::ip::udp;

std::string bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

bool UdpDispatchKey::per_source() const {
  return destination == udp::endpoint(asio::ip::address_v4::any(), 0);
}

// IPv4 addresses hash as their 32-bit number, others as text. The port is added after the
// multiplication, so ports 5000 and 5001 of one address give hashes that differ by 1.
std::size_t EndpointHash::operator()(const udp::endpoint& e) const {
  const auto a = e.address();
  std::size_t h = a.is_v4() ? std::hash<std::uint32_t>()(a.to_v4().to_uint())
                            : std::hash<std::string>()(a.to_string());
  return h * 65599u + e.port();
}

std::size_t UdpDispatchKeyHash::operator()(const UdpDispatchKey& k) const {
  EndpointHash h;
  // The source hash alone is multiplied, so the order of the pair counts: a plain XOR would give
  // the same value for swapped endpoints, and 0 whenever both are equal.
  return h(k.source) * 1000003u ^ h(k.destination);
}

UdpDispatcher::UdpDispatcher(std::shared_ptr<const TunFlowContext> context,
                             std::shared_ptr<tun::TunPacketIo> packet_io, UdpFlowSpawner spawn)
    : context_(std::move(context)), packet_io_(std::move(packet_io)), spawn_(std::move(spawn)) {}

bool UdpDispatcher::recent(const std::unordered_map<udp::endpoint, base::Clock::TimePoint, EndpointHash>& map,
                           const udp::endpoint& source, base::Clock::TimePoint now,
                           base::Clock::Duration window) const {
  auto it = map.find(source);
  if (it == map.end()) return false;
  // An instant in the future counts as no time elapsed.
  const auto elapsed = it->second > now ? base::Clock::Duration::zero() : now - it->second;
  // The window's end is inclusive, matching tick, which erases past it: with 180 s, an entry
  // exactly 180 s old is still recent.
  return elapsed <= window;
}

OwnerName UdpDispatcher::owner_name(const udp::endpoint& source, const udp::endpoint& destination) {
  if (!context_->owner_resolver) return std::nullopt;
  // This lookup runs on the calling thread; run_udp_dispatcher avoids it by passing dispatch an
  // owner it has already found.
  auto info = context_->owner_resolver->lookup(source, destination, kDispatchOwnerMissTtl);
  if (!info) return std::nullopt;
  return std::move(info->name);
}

UdpDispatcher::Decision UdpDispatcher::decide(const tun::TunUdpDatagram& d, base::Clock::TimePoint now) {
  return decide(d, owner_name(d.source, d.destination), now);
}

UdpDispatcher::Decision UdpDispatcher::decide(const tun::TunUdpDatagram& d, const OwnerName& owner,
                                              base::Clock::TimePoint now) {
  const RuntimeConfig& config = *context_->config;
  const udp::endpoint& src = d.source;
  const udp::endpoint& dst = d.destination;
  const PayloadView payload(d.payload);

  // What is remembered about the source: recent relay traffic, a recent
  // game flow, and its owner.
  const bool relay_recent = recent(relay_activity_, src, now, config.game_p2p_suppress_ttl);
  // Both answers are taken before the maps change below, so a datagram is judged by earlier
  // traffic and not by the mark it leaves itself.
  const bool game_recent = recent(game_sources_, src, now, kGameSourceWindow);
  const game::UdpDispatchVerdict verdict =
      game::udp_dispatch_verdict({dst, payload, owner, relay_recent, game_recent}, config, *context_->classifiers);
  if (verdict.discord) game_sources_.erase(src);
  // Set after the erase, so a verdict with both flags leaves the source marked as game.
  if (verdict.game) game_sources_[src] = now;
  if (verdict.relay) {
    relay_activity_[src] = now;
    context_->warnings.warn("game_p2p_dispatch_relay_activity",
                            fmt::format("tun-udp: game P2P TURN/STUN activity observed: src_addr={}, target={}, "
                                        "payload_len={}, recent_activity_scope=same_src_addr",
                                        fmt::streamed(src), fmt::streamed(dst), payload.size()));
  } else if (verdict.game_candidate) {
    context_->warnings.warn("game_p2p_dispatch_candidate_decision",
                            fmt::format("tun-udp: game P2P dispatcher candidate decision: src_addr={}, target={}, "
                                        "payload_len={}, recent_activity={}, classified_as_game_p2p={}",
                                        fmt::streamed(src), fmt::streamed(dst), payload.size(), bool_text(relay_recent),
                                        bool_text(relay_recent)));
  }
  // With per_source, datagrams from one source to two peers get the same key and share a flow;
  // without it they get two keys and two flows.
  UdpDispatchKey key{src, verdict.per_source ? udp::endpoint(asio::ip::address_v4::any(), 0) : dst};
  return Decision{key, verdict.game};
}

void UdpDispatcher::dispatch(tun::TunUdpDatagram datagram) {
  OwnerName owner = owner_name(datagram.source, datagram.destination);
  dispatch(std::move(datagram), std::move(owner));
}

void UdpDispatcher::dispatch(tun::TunUdpDatagram datagram, OwnerName owner) {
  const auto now = context_->clock.now();
  const Decision decision = decide(datagram, owner, now);
  // Hand-off to the flow, never waiting.
  if (auto it = flows_.find(decision.key); it != flows_.end()) {
    auto sent = it->second.try_send_keep(std::move(datagram));
    if (sent) return;
    auto [why, kept] = std::move(sent).error();
    if (why == base::TrySendError::Full) {
      context_->warnings.warn(
          "tun_udp_flow_queue_full",
          fmt::format("tun-udp: UDP flow queue saturated for src_addr={}; dropping newest datagram to "
                      "preserve NAT mapping",
                      fmt::streamed(decision.key.source)));
      return;
    }
    // The flow's task has ended: a new flow takes the key.
    datagram = std::move(kept);
    // emplace does not replace an existing entry, so the dead one has to go first or the new
    // sender would be discarded.
    flows_.erase(it);
  }
  // The first datagram is queued before the flow starts, so the task finds it waiting.
  // decision.game_flag counts here alone: a flow already running keeps the flag it was started
  // with.
  auto [sender, receiver] = tun::UdpDatagramQueue::create(kUdpFlowQueueCapacity);
  (void)sender.try_send(std::move(datagram));
  flows_.emplace(decision.key, std::move(sender));
  spawn_(UdpFlowStart{std::move(receiver), context_, packet_io_, decision.game_flag});
}

// Frees memory without changing a verdict: recent already refuses the times erased here, and
// dispatch replaces a closed flow by itself. Times in the future are kept, as recent counts them
// as fresh.
void UdpDispatcher::tick() {
  const auto now = context_->clock.now();
  std::erase_if(flows_, [](const auto& e) { return e.second.is_closed(); });
  const auto relay_ttl = context_->config->game_p2p_suppress_ttl;
  std::erase_if(relay_activity_, [&](const auto& e) { return e.second <= now && now - e.second > relay_ttl; });
  std::erase_if(game_sources_,
                [&](const auto& e) { return e.second <= now && now - e.second > kGameSourceWindow; });
}

asio::awaitable<void> run_udp_dispatcher(tun::UdpDatagramReceiver datagrams,
                                         std::shared_ptr<const TunFlowContext> context,
                                         std::shared_ptr<tun::TunPacketIo> packet_io, UdpFlowSpawner spawn) {
  const auto ex = co_await asio::this_coro::executor;
  if (!spawn) {
    spawn = [ex](UdpFlowStart start) {
      // A flow's loops share its state: each flow runs on a strand of its own.
      asio::co_spawn(base::make_strand_on(ex), run_tun_udp_flow(std::move(start)), [](std::exception_ptr e) {
        if (e) base::report_unexpected_end("tun udp flow task", e);
      });
    };
  }
  base::Clock& clock = context->clock;
  UdpDispatcher dispatcher(context, std::move(packet_io), std::move(spawn));
  auto next_tick = clock.now();
  for (;;) {
    // Checked before each receive, so steady traffic cannot hold ticks back. Missed ticks are made
    // up: with next_tick at 15 s and the clock at 40 s, it runs for 15 and 30 and then waits for
    // 45.
    if (clock.now() >= next_tick) {
      dispatcher.tick();
      next_tick += kDispatcherTick;
      continue;
    }
    auto received = co_await datagrams.async_receive_until(clock, next_tick, asio::use_awaitable);
    if (received.status == base::ReceiveStatus::Ended) break;
    if (received.status != base::ReceiveStatus::Item || !received.item) continue;
    const tun::TunUdpDatagram& d = *received.item;
    // The owner from the resolver's cache, or, for a flow not cached, looked
    // up off the I/O threads: one lookup per datagram.
    std::optional<OwnerInfo> info;
    if (context->owner_resolver) {
      if (std::optional<CachedOwner> hit = context->owner_resolver->cached(d.source, d.destination)) {
        info = std::move(hit->owner);
      } else {
        // The loop is suspended meanwhile, so later datagrams stay in the channel and keep their
        // order.
        info = co_await lookup_owner_off_io(context->owner_lookups, context->owner_resolver, d.source, d.destination,
                                            kDispatchOwnerMissTtl);
      }
    }
    OwnerName owner;
    if (info) owner = std::move(info->name);
    dispatcher.dispatch(std::move(*received.item), std::move(owner));
  }
}

}  // namespace velt::client
