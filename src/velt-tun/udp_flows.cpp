/*
 * Carries UDP between the TUN side and a datagram queue, keeping one flow per pair of source and
 * destination endpoints. dispatch_udp_ingress checks a packet, has touch find or start its flow,
 * and queues the datagram with that flow's reply handle. Payloads sent through the handle reach
 * udp_flow_reply_task, which wraps them in IPv4 packets for the lane. sweep removes idle or closed
 * flows. The table takes no lock, so its calls must not overlap, while each reply task runs on its
 * own strand.
 */
#include "velt/tun/udp_flows.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/base/output.hpp"
#include "velt/base/strand.hpp"
#include "velt/tun/local_traffic.hpp"
#include "velt/tun/udp_packet.hpp"

namespace velt::tun {


bool UdpReplyHandle::send(UdpPayload payload) {
  if (!sender_.valid()) return false;
  return sender_.try_send(std::move(payload)).ok();
}

std::size_t UdpFlowKeyHash::operator()(const UdpFlowKey& k) const {
  std::uint64_t a = (std::uint64_t{k.source} << 32) | k.destination;
  std::uint64_t b = (std::uint64_t{k.source_port} << 16) | k.destination_port;
  std::uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull + (a << 6) + (a >> 2));
  // Mixes high bits into the low ones, which a hash table may use alone to pick a bucket.
  return static_cast<std::size_t>(h ^ (h >> 29));
}

asio::ip::udp::endpoint ipv4_endpoint(Ipv4 address, std::uint16_t port) {
  return {asio::ip::address_v4(address), port};
}

// The task runs on its own strand; abort and the task's end meet there, so
// the cancellation signal is never emitted once the task is gone.
struct UdpReplyTask::Control {
  explicit Control(asio::any_io_executor ex) : strand(base::make_strand_on(std::move(ex))) {}
  asio::any_io_executor strand;
  asio::cancellation_signal signal;
  bool finished = false;  // on the strand
};

void UdpReplyTask::abort() const {
  if (!control_) return;
  // The posted handler holds its own reference to the control block, so the caller may erase the
  // flow entry at once. Cancellation takes effect later, on the strand.
  asio::post(control_->strand, [c = control_] {
    if (!c->finished) c->signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> udp_flow_reply_task(PacketSender lane, UdpReplyQueue::Receiver replies,
                                          asio::ip::udp::endpoint remote, asio::ip::udp::endpoint application) {
  const Ipv4 remote_ip = remote.address().to_v4().to_uint();
  const Ipv4 app_ip = application.address().to_v4().to_uint();
  for (;;) {
    auto [ec, payload] = co_await replies.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || !payload) co_return;
    if (payload->size() > kMaxUdpPayload) payload->resize(kMaxUdpPayload);
    // The remote endpoint becomes the packet's source and the application its destination, the
    // reverse of the datagram that opened the flow.
    TunPacket packet(build_ipv4_udp_packet(remote_ip, remote.port(), app_ip, application.port(), *payload));
    auto [send_ec] = co_await lane.async_send(std::move(packet), asio::experimental::as_tuple(asio::use_awaitable));
    if (send_ec) co_return;
  }
}

AdapterUdpFlowTable::AdapterUdpFlowTable(asio::any_io_executor executor, base::Clock& clock,
                                         obs::TransportCounters& counters)
    : executor_(std::move(executor)), clock_(clock), counters_(counters), warnings_(clock) {}

const UdpFlowEntry* AdapterUdpFlowTable::find(const UdpFlowKey& key) const {
  auto it = flows_.find(key);
  return it == flows_.end() ? nullptr : &it->second;
}

UdpReplyHandle AdapterUdpFlowTable::touch(const UdpFlowKey& key, const PacketSender& lane) {
  const auto now = clock_.now();
  auto it = flows_.find(key);
  // A live flow keeps the lane it was started with; the lane argument counts only when a new task
  // is made.
  if (it != flows_.end() && !it->second.reply.is_closed()) {
    it->second.last_seen = now;
    return it->second.reply;
  }
  if (it != flows_.end()) {
    it->second.reply_task.abort();
    flows_.erase(it);
  }
  auto [tx, rx] = UdpReplyQueue::create(kUdpReplyChannelCapacity);
  UdpReplyTask task;
  task.control_ = std::make_shared<UdpReplyTask::Control>(executor_);
  // State is passed as parameters, not captured, because the coroutine frame keeps its parameters
  // but not the closure, which is gone once touch returns.
  auto body = [](std::shared_ptr<UdpReplyTask::Control> c, PacketSender lane, UdpReplyQueue::Receiver replies,
                 asio::ip::udp::endpoint remote, asio::ip::udp::endpoint app) -> asio::awaitable<void> {
    // Marks the end on every way out, exceptions included, so a later abort emits nothing.
    struct Finish {
      UdpReplyTask::Control& c;
      ~Finish() { c.finished = true; }
    } finish{*c};
    co_await udp_flow_reply_task(std::move(lane), std::move(replies), remote, app);
  };
  asio::co_spawn(task.control_->strand,
                 body(task.control_, lane, std::move(rx), ipv4_endpoint(key.destination, key.destination_port),
                      ipv4_endpoint(key.source, key.source_port)),
                 asio::bind_cancellation_slot(task.control_->signal.slot(), [](std::exception_ptr) {}));
  UdpFlowEntry entry{UdpReplyHandle(std::move(tx)), std::move(task), now};
  UdpReplyHandle clone = entry.reply;
  flows_.insert_or_assign(key, std::move(entry));
  return clone;
}

void AdapterUdpFlowTable::sweep() {
  const auto now = clock_.now();
  for (auto it = flows_.begin(); it != flows_.end();) {
    // If the clock has stepped back, last_seen lies ahead of now and the flow does not count as
    // idle. The reply task does not update last_seen, so a flow with replies alone still expires.
    bool idle = it->second.last_seen <= now && now - it->second.last_seen >= kUdpFlowIdle;
    if (idle || it->second.reply.is_closed()) {
      it->second.reply_task.abort();
      it = flows_.erase(it);
    } else {
      ++it;
    }
  }
}

void dispatch_udp_ingress(Ipv4 source, Ipv4 destination, std::span<const std::uint8_t> ip_payload,
                          AdapterUdpFlowTable& flows, const PacketSender& lane,
                          UdpDatagramSender& datagrams) {
  if ((destination >> 24) == 127 || ip_payload.size() < 8) return;
  const std::size_t udp_length = base::load_u16_be(ip_payload.data() + 4);
  // The length includes the 8-byte header and may be less than the data at hand: 12 in a 20-byte
  // payload yields 4 data bytes and ignores the last 8.
  if (udp_length < 8 || udp_length > ip_payload.size()) return;
  const std::uint16_t source_port = base::load_u16_be(ip_payload.data());
  const std::uint16_t destination_port = base::load_u16_be(ip_payload.data() + 2);
  if (is_local_traffic(destination, destination_port)) {
    flows.count_drop();
    return;
  }

  // Local traffic has been turned away by now, so it opens no flow. The flow is refreshed even if
  // the datagram is then dropped.
  UdpReplyHandle reply = flows.touch(UdpFlowKey{source, source_port, destination, destination_port}, lane);
  TunUdpDatagram datagram{UdpPayload(ip_payload.begin() + 8, ip_payload.begin() + static_cast<std::ptrdiff_t>(udp_length)),
                          ipv4_endpoint(destination, destination_port), ipv4_endpoint(source, source_port),
                          std::move(reply)};
  // Stays false for an unusable sender as well as a closed queue, so both are reported as closed.
  bool full = false;
  if (datagrams.valid()) {
    auto sent = datagrams.try_send(std::move(datagram));
    if (sent) return;
    full = sent.error() == base::TrySendError::Full;
  }
  // Every drop is counted; a line goes out once per kind per interval.
  if (full) {
    flows.warnings().warn("ingress_full", "tun-udp: ingress queue full, datagram dropped: no available capacity");
  } else {
    flows.warnings().warn("ingress_closed", "tun-udp: ingress queue full, datagram dropped: channel closed");
  }
  flows.count_drop();
}

}  // namespace velt::tun
