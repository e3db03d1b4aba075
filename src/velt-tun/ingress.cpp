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
#include "velt/tun/ipv4.hpp"

namespace velt::tun {

ReturnQueue make_return_queue() {
  auto [tx, rx] = PacketQueue::create(kReturnQueueCapacity);
  return ReturnQueue{std::move(tx), std::move(rx)};
}

std::string to_string(const TunIoError& error) {
  if (error.kind == TunIoError::Kind::Closed) return "tun adapter closed";
  return fmt::format("tun io: {}", error.text);
}

namespace {

using Bell = base::BoundedQueue<char>;

// One of the loop's two packet sources. While the loop has work it takes
// packets without waiting; when it goes idle it arms a watcher, which waits
// for one packet, leaves it here and rings the loop's bell. The loop does not
// touch the queue while the watcher waits on it, so packets keep their order
// and none is lost.
class Watched : public std::enable_shared_from_this<Watched> {
 public:
  enum class Take : std::uint8_t { Item, Empty, Ended, Watching };

  Watched(std::shared_ptr<void> owner, PacketReceiver* receiver, Bell::Sender bell)
      : owner_(std::move(owner)), receiver_(receiver), bell_(std::move(bell)) {}

  Take take(std::optional<TunPacket>& out) {
    {
      std::lock_guard lock(mu_);
      if (armed_) return Take::Watching;
      if (stash_) {
        out = std::move(stash_);
        stash_.reset();
        return Take::Item;
      }
      if (ended_) return Take::Ended;
    }
    auto r = receiver_->try_receive();
    if (r) {
      out = std::move(*r);
      return Take::Item;
    }
    if (r.error() == base::TryReceiveError::Empty) return Take::Empty;
    std::lock_guard lock(mu_);
    ended_ = true;
    return Take::Ended;
  }

  void arm(const asio::any_io_executor& ex) {
    {
      std::lock_guard lock(mu_);
      if (armed_ || stash_ || ended_) return;
      armed_ = true;
    }
    asio::co_spawn(ex, watch(shared_from_this()), base::report_unexpected_end_of("tun ingress watch task"));
  }

  // Refuses further packets (senders see the queue closed).
  void close() { receiver_->close(); }

 private:
  static asio::awaitable<void> watch(std::shared_ptr<Watched> self) {
    auto [ec, item] = co_await self->receiver_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(self->mu_);
      self->armed_ = false;
      if (!ec) {
        if (item) {
          self->stash_ = std::move(item);
        } else {
          self->ended_ = true;
        }
      }
    }
    (void)self->bell_.try_send('\0');
  }

  std::shared_ptr<void> owner_;
  PacketReceiver* receiver_;
  Bell::Sender bell_;
  std::mutex mu_;
  bool armed_ = false;
  std::optional<TunPacket> stash_;
  bool ended_ = false;
};

}  // namespace

asio::awaitable<void> tun_ingress_loop(IngressLoopArgs args) {
  auto ex = co_await asio::this_coro::executor;
  base::Clock& clock = args.clock != nullptr ? *args.clock : base::system_clock_source();
  if (!args.return_queue.sender.valid() || !args.return_queue.receiver.valid()) {
    args.return_queue = make_return_queue();
  }
  PacketSender return_sender = std::move(args.return_queue.sender);
  auto return_holder = std::make_shared<PacketReceiver>(std::move(args.return_queue.receiver));

  auto [bell_tx, bell_rx] = Bell::create(1);
  auto returns = std::make_shared<Watched>(return_holder, return_holder.get(), bell_tx);
  auto inbound = std::make_shared<Watched>(args.io, &args.io->inbound, bell_tx);
  bell_tx.reset();
  return_holder.reset();

  auto flows = std::make_unique<AdapterUdpFlowTable>(ex, clock);
  auto next_tick = clock.now();  // the first tick comes at once
  TunIoError end{TunIoError::Kind::Closed, {}};

  for (;;) {
    std::optional<TunPacket> packet;

    // 1. Packets for the adapter first, up to kReturnPacketsPerTurn.
    if (returns->take(packet) == Watched::Take::Item) {
      int sent = 0;
      do {
        // A closed outbound channel drops the packet.
        (void)co_await send_packet(args.io->outbound, std::move(*packet));
        packet.reset();
      } while (++sent < kReturnPacketsPerTurn && returns->take(packet) == Watched::Take::Item);
      continue;
    }

    // 2. Then one captured packet.
    auto taken = inbound->take(packet);
    if (taken == Watched::Take::Ended) break;
    if (taken == Watched::Take::Item) {
      auto view = parse_ipv4_packet(packet->bytes());
      if (!view) continue;
      if (view->protocol == kProtocolUdp) {
        dispatch_udp_ingress(view->source, view->destination, view->payload, *flows, return_sender,
                             args.udp_datagrams);
      } else if (view->protocol == kProtocolTcp && args.tcp) {
        co_await args.tcp->on_segment(view->source, view->destination, view->payload);
      }
      continue;
    }

    // 3. Then the tick. A missed tick is not made up for.
    auto now = clock.now();
    if (now >= next_tick) {
      flows->sweep();
      if (args.tcp) args.tcp->on_tick();
      next_tick += kIngressTick;
      if (next_tick <= now) next_tick = now + kIngressTick;
      continue;
    }

    // Nothing ready: wait for a packet from either side or the tick.
    returns->arm(ex);
    inbound->arm(ex);
    (void)co_await bell_rx.async_receive_until(clock, next_tick, asio::experimental::as_tuple(asio::use_awaitable));
  }

  // The tables go first: connection tasks see their segment channels end;
  // UDP reply tasks end once their handles are gone or the return queue is
  // closed.
  flows.reset();
  args.tcp.reset();
  returns->close();
  returns.reset();
  return_sender.reset();
  args.udp_datagrams.reset();
  inbound.reset();
  args.io.reset();
  if (end.kind == TunIoError::Kind::Io) base::err_line(fmt::format("tun: ingress loop terminated: {}", to_string(end)));
  args.route_guard.reset();
  args.device.release();
}

}  // namespace velt::tun
