#include "velt/tun/ingress.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "velt/base/task_end.hpp"
#include "velt/base/output.hpp"
#include "velt/base/worker_threads.hpp"
#include "velt/tun/ipv4.hpp"

namespace velt::tun {

ForwardedLane make_forwarded_lane() {
  auto [tx, rx] = PacketQueue::create(kForwardedLaneCapacity);
  return ForwardedLane{std::move(tx), std::move(rx)};
}

std::string to_string(const TunIoError& error) {
  if (error.kind == TunIoError::Kind::Closed) return "tun adapter closed";
  return fmt::format("tun io: {}", error.text);
}

namespace {

// Moves the forwarded lane's packets onto `lane` in their order: every
// packet already queued without suspending, then waits for the next. Ends
// once the forwarded lane has ended (closed and drained, or every sender
// gone).
asio::awaitable<void> forward_lane(std::shared_ptr<PacketReceiver> forwarded, PacketSender lane) {
  for (;;) {
    for (auto ready = forwarded->try_receive(); ready; ready = forwarded->try_receive()) {
      // A closed lane drops the packet.
      (void)co_await send_packet(lane, std::move(*ready));
    }
    auto [ec, packet] = co_await forwarded->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || !packet) co_return;
    (void)co_await send_packet(lane, std::move(*packet));
  }
}

}  // namespace

asio::awaitable<void> tun_ingress_loop(IngressLoopArgs args, base::Clock& clock, obs::TransportCounters& counters) {
  auto ex = co_await asio::this_coro::executor;
  // The loop keeps its thread busy while packets flow: accepted connections
  // (the adapter's own included) go to other workers while there is room.
  const base::HomeClaim claim(ex);
  if (!args.forwarded_lane.sender.valid() || !args.forwarded_lane.receiver.valid()) {
    args.forwarded_lane = make_forwarded_lane();
  }
  PacketSender forwarded_sender = std::move(args.forwarded_lane.sender);
  auto forwarded = std::make_shared<PacketReceiver>(std::move(args.forwarded_lane.receiver));
  // The packets that endpoints and reply tasks build go to the adapter on a
  // task of their own, so they never wait behind captured packets and
  // neither side wakes the other.
  asio::co_spawn(ex, forward_lane(forwarded, args.io->first_lane()),
                 base::report_unexpected_end_of("tun return queue task"));
  PacketReceiver& inbound = args.io->inbound;

  auto flows = std::make_unique<AdapterUdpFlowTable>(ex, clock, counters);
  auto next_tick = clock.now();  // the first tick comes at once
  TunIoError end{TunIoError::Kind::Closed, {}};

  // Captured packets taken in a row before the tick is looked at again.
  constexpr int kPacketsPerTickCheck = 256;
  int since_tick_check = 0;
  for (;;) {
    // A missed tick is not made up for.
    if (since_tick_check >= kPacketsPerTickCheck || inbound.len() == 0) {
      since_tick_check = 0;
      const auto now = clock.now();
      if (now >= next_tick) {
        flows->sweep();
        if (args.tcp) args.tcp->on_tick();
        next_tick += kIngressTick;
        if (next_tick <= now) next_tick = now + kIngressTick;
      }
    }

    // The next captured packet: at once when one is queued, else wait for
    // one or the tick.
    std::optional<TunPacket> packet;
    if (auto ready = inbound.try_receive()) {
      packet = std::move(*ready);
    } else if (ready.error() == base::TryReceiveError::Ended) {
      break;
    } else {
      auto [ec, r] =
          co_await inbound.async_receive_until(clock, next_tick, asio::experimental::as_tuple(asio::use_awaitable));
      if (ec || r.status == base::ReceiveStatus::Ended) break;
      if (r.status == base::ReceiveStatus::TimedOut) continue;
      packet = std::move(r.item);
    }
    ++since_tick_check;

    auto view = parse_ipv4_packet(packet->bytes());
    if (!view) continue;
    if (view->protocol == kProtocolUdp) {
      dispatch_udp_ingress(view->source, view->destination, view->payload, *flows, forwarded_sender,
                           args.udp_datagrams);
    } else if (view->protocol == kProtocolTcp && args.tcp) {
      co_await args.tcp->on_segment(view->source, view->destination, view->payload, *packet);
    }
  }

  // The tables go first: connection tasks see their segment channels end;
  // UDP reply tasks end once their handles are gone or the forwarded lane is
  // closed.
  flows.reset();
  args.tcp.reset();
  // The packets already queued still go out; then the forwarding task ends.
  forwarded->close();
  forwarded.reset();
  forwarded_sender.reset();
  args.udp_datagrams.reset();
  args.io.reset();
  if (end.kind == TunIoError::Kind::Io) base::err_line(fmt::format("tun: ingress loop terminated: {}", to_string(end)));
  args.route_guard.reset();
  args.device.release();
}

}  // namespace velt::tun
