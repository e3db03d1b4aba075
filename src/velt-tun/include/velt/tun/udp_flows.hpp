#pragma once
// Adapter-side UDP: captured datagrams handed to the flow engine, one flow
// per 4-tuple with a reply task that turns reply payloads back into IPv4/UDP
// packets for the application.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "velt/base/bounded_queue.hpp"
#include "velt/base/clock.hpp"
#include "velt/base/warn_throttled.hpp"
#include "velt/obs/transport_counters.hpp"
#include "velt/tun/ipv4.hpp"
#include "velt/tun/packet.hpp"

namespace velt::tun {

using UdpPayload = std::vector<std::uint8_t>;
using UdpReplyQueue = base::BoundedQueue<UdpPayload>;

// The way back to the application for one adapter-side UDP flow: each
// payload sent reaches the application as one IPv4/UDP packet from the
// flow's destination to the application's address. Cheap to copy; sending
// never waits and fails only once the flow's reply task has ended.
class UdpReplyHandle {
 public:
  UdpReplyHandle() = default;
  explicit UdpReplyHandle(UdpReplyQueue::Sender sender) : sender_(std::move(sender)) {}

  // False when the reply task has ended (the payload is dropped).
  bool send(UdpPayload payload);
  // The reply task has ended.
  bool is_closed() const { return !sender_.valid() || sender_.is_closed(); }

 private:
  UdpReplyQueue::Sender sender_;
};

// A reply channel never refuses for lack of room.
inline constexpr std::size_t kUdpReplyChannelCapacity = std::numeric_limits<std::size_t>::max();

// One captured datagram on its way to the flow engine.
struct TunUdpDatagram {
  UdpPayload payload;
  asio::ip::udp::endpoint destination;  // where the application sent it
  asio::ip::udp::endpoint source;       // the application's own address
  UdpReplyHandle reply;
};

using UdpDatagramQueue = base::BoundedQueue<TunUdpDatagram>;
using UdpDatagramSender = UdpDatagramQueue::Sender;
using UdpDatagramReceiver = UdpDatagramQueue::Receiver;
inline constexpr std::size_t kUdpDatagramChannelCapacity = 2048;

inline std::pair<UdpDatagramSender, UdpDatagramReceiver> udp_datagram_channel() {
  return UdpDatagramQueue::create(kUdpDatagramChannelCapacity);
}

struct UdpFlowKey {
  Ipv4 source = 0;
  std::uint16_t source_port = 0;
  Ipv4 destination = 0;
  std::uint16_t destination_port = 0;
  bool operator==(const UdpFlowKey&) const = default;
};

struct UdpFlowKeyHash {
  std::size_t operator()(const UdpFlowKey& k) const;
};

// Handle on a flow's reply task, used to abort it.
class UdpReplyTask {
 public:
  UdpReplyTask() = default;
  // Ends the task at its next wait; payloads still queued are lost.
  void abort() const;

 private:
  friend class AdapterUdpFlowTable;
  struct Control;
  std::shared_ptr<Control> control_;
};

struct UdpFlowEntry {
  UdpReplyHandle reply;
  UdpReplyTask reply_task;
  base::Clock::TimePoint last_seen{};
};

// Idle time after which a flow is evicted.
inline constexpr std::chrono::seconds kUdpFlowIdle{60};

// The flows of the ingress loop, which alone touches the table. Reply tasks
// run on `executor`. Destroying the table does not abort the reply tasks:
// they end when their handles are gone or their lane closes.
class AdapterUdpFlowTable {
 public:
  // Dropped datagrams are counted in `counters` (tun_udp_ingress_dropped).
  AdapterUdpFlowTable(asio::any_io_executor executor, base::Clock& clock, obs::TransportCounters& counters);

  // The entry's reply task is alive, or a new flow replaces it; returns a
  // clone of the flow's reply handle.
  UdpReplyHandle touch(const UdpFlowKey& key, const PacketSender& lane);
  // Removes every flow silent for kUdpFlowIdle or more, or whose reply task
  // has ended, aborting its reply task.
  void sweep();

  std::size_t size() const { return flows_.size(); }
  const UdpFlowEntry* find(const UdpFlowKey& key) const;
  base::Clock& clock() const { return clock_; }
  // The table's warnings, one line per kind per interval on its clock.
  base::ThrottledWarnings& warnings() { return warnings_; }
  // Counts one dropped datagram.
  void count_drop() { counters_.add(obs::Counter::tun_udp_ingress_dropped); }

 private:
  asio::any_io_executor executor_;
  base::Clock& clock_;
  obs::TransportCounters& counters_;
  base::ThrottledWarnings warnings_;
  std::unordered_map<UdpFlowKey, UdpFlowEntry, UdpFlowKeyHash> flows_;
};

// Hands one captured UDP datagram (the IP payload, UDP header included) to
// the flow engine: local-discovery and broadcast traffic is dropped (and
// counted), malformed datagrams and loopback destinations silently; a full or
// closed datagram channel drops it (counted) with a line on standard error
// at most once per kWarnThrottleInterval for each of the two. Never waits.
void dispatch_udp_ingress(Ipv4 source, Ipv4 destination, std::span<const std::uint8_t> ip_payload,
                          AdapterUdpFlowTable& flows, const PacketSender& lane,
                          UdpDatagramSender& datagrams);

// One flow's reply task: each payload (cut to kMaxUdpPayload bytes) becomes a
// packet from `remote` to `application` on `lane`.
asio::awaitable<void> udp_flow_reply_task(PacketSender lane, UdpReplyQueue::Receiver replies,
                                          asio::ip::udp::endpoint remote, asio::ip::udp::endpoint application);

asio::ip::udp::endpoint ipv4_endpoint(Ipv4 address, std::uint16_t port);

}  // namespace velt::tun
