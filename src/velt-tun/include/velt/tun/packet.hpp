#pragma once
// Packets on the adapter side: one whole IP packet as a shared immutable
// buffer, and the bounded queues that carry packets between the adapter's
// threads, the ingress loop and the tasks that build return packets.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "velt/base/bounded_queue.hpp"
#include "velt/base/buffer_home.hpp"

namespace velt::tun {

namespace detail {
// The bytes of one packet and the handles that share them. When the last
// handle goes, the node (with its buffer's capacity) returns to a free list
// shared by the process, so that a steady stream of packets allocates
// nothing.
struct PacketNode {
  std::atomic<std::uint32_t> refs{1};
  std::vector<std::uint8_t> bytes;
  bool checksum_partial = false;
  // The packet's last bytes where they stay in another packet's buffer
  // (a share of it, counted in its `refs`): `tail_length` bytes at
  // `tail_data`, after `bytes`.
  PacketNode* tail_owner = nullptr;
  const std::uint8_t* tail_data = nullptr;
  std::size_t tail_length = 0;
  // Set when `bytes` is a buffer lent by another pool: it goes back there
  // with the last handle instead of staying with the node.
  std::shared_ptr<base::BufferHome> home;
};
PacketNode* take_packet_node();
void give_packet_node(PacketNode* node) noexcept;
// Drops one share of `node`; the last one gives it back.
inline void release_packet_node(PacketNode* node) noexcept {
  if (node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) give_packet_node(node);
}
}  // namespace detail

// One IP packet. Copies share the bytes; nothing changes them once built.
// A packet may end in a tail: bytes it shares with another packet's buffer
// instead of holding a copy (a TCP segment's payload cut from the flow's
// data). Its bytes are then `bytes()` followed by `tail()`.
class TunPacket {
 public:
  TunPacket() = default;
  explicit TunPacket(std::vector<std::uint8_t> bytes) : node_(detail::take_packet_node()) {
    node_->bytes.swap(bytes);
  }
  static TunPacket copy_of(std::span<const std::uint8_t> bytes) {
    TunPacket p(detail::take_packet_node());
    p.node_->bytes.assign(bytes.begin(), bytes.end());
    return p;
  }
  // A packet of the bytes in `buffer`, which gets an empty buffer from the
  // free list in exchange (its capacity kept: filling it again allocates
  // nothing).
  static TunPacket take(std::vector<std::uint8_t>& buffer) {
    TunPacket p(detail::take_packet_node());
    p.node_->bytes.swap(buffer);
    return p;
  }
  // A packet of the bytes in `buffer`, a buffer lent by `home`: when the
  // last handle goes, the buffer (at the size it came with) is given back
  // there, or freed when `home` is null.
  static TunPacket lend(std::vector<std::uint8_t> buffer, std::shared_ptr<base::BufferHome> home) {
    TunPacket p(std::move(buffer));
    p.node_->home = std::move(home);
    return p;
  }
  // A packet that `fill` writes into a buffer from the free list (empty,
  // with the capacity it had). With `checksum_partial`, a TCP/IPv4 packet
  // whose TCP checksum field holds the folded sum of the pseudo-header
  // alone: the one who hands it to the adapter completes it (or has the
  // system do so).
  template <typename Fill>
  static TunPacket build(Fill&& fill, bool checksum_partial = false) {
    TunPacket p(detail::take_packet_node());
    fill(p.node_->bytes);
    p.node_->checksum_partial = checksum_partial;
    return p;
  }
  // As build, with `tail` (bytes inside `tail_owner`'s buffer, which it
  // shares) as the packet's last bytes: `fill` writes the bytes before it.
  template <typename Fill>
  static TunPacket build_with_tail(Fill&& fill, bool checksum_partial, const TunPacket& tail_owner,
                                   std::span<const std::uint8_t> tail) {
    TunPacket p = build(std::forward<Fill>(fill), checksum_partial);
    if (!tail.empty() && tail_owner.node_ != nullptr) {
      tail_owner.node_->refs.fetch_add(1, std::memory_order_relaxed);
      p.node_->tail_owner = tail_owner.node_;
      p.node_->tail_data = tail.data();
      p.node_->tail_length = tail.size();
    }
    return p;
  }

  TunPacket(const TunPacket& o) noexcept : node_(o.node_) {
    if (node_) node_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  TunPacket(TunPacket&& o) noexcept : node_(std::exchange(o.node_, nullptr)) {}
  TunPacket& operator=(const TunPacket& o) noexcept {
    TunPacket copy(o);
    swap(copy);
    return *this;
  }
  TunPacket& operator=(TunPacket&& o) noexcept {
    TunPacket moved(std::move(o));
    swap(moved);
    return *this;
  }
  ~TunPacket() {
    if (node_) detail::release_packet_node(node_);
  }
  void swap(TunPacket& o) noexcept { std::swap(node_, o.node_); }

  // The packet's bytes, or its bytes before the tail when it has one.
  std::span<const std::uint8_t> bytes() const {
    return node_ ? std::span<const std::uint8_t>(node_->bytes) : std::span<const std::uint8_t>();
  }
  // The packet's last bytes when they are shared with another buffer; empty
  // otherwise.
  std::span<const std::uint8_t> tail() const {
    return node_ ? std::span<const std::uint8_t>(node_->tail_data, node_->tail_length)
                 : std::span<const std::uint8_t>();
  }
  // The whole packet's length, tail included.
  std::size_t size() const { return node_ ? node_->bytes.size() + node_->tail_length : 0; }
  // The whole packet in one buffer of its own.
  std::vector<std::uint8_t> flattened() const {
    std::vector<std::uint8_t> out(bytes().begin(), bytes().end());
    out.insert(out.end(), tail().begin(), tail().end());
    return out;
  }
  // Whether its TCP checksum is still to be completed (see `build`).
  bool checksum_partial() const { return node_ && node_->checksum_partial; }

  // Hints for a loop over packets built on other threads, whose memory is
  // seldom in this core's cache: `prefetch_node` asks for the packet's
  // record (reads no memory itself), `prefetch_bytes` for its first bytes
  // (reads the record, so it should follow `prefetch_node` by a few packets).
  void prefetch_node() const {
    if (node_) __builtin_prefetch(node_);
  }
  void prefetch_bytes() const {
    if (node_) __builtin_prefetch(node_->bytes.data());
  }

 private:
  explicit TunPacket(detail::PacketNode* node) : node_(node) {}
  detail::PacketNode* node_ = nullptr;
};

// Every packet handed to the adapter is at most this long.
inline constexpr std::size_t kMaxPacketLength = 65535;

using PacketQueue = base::BoundedQueue<TunPacket>;
using PacketSender = PacketQueue::Sender;
using PacketReceiver = PacketQueue::Receiver;

// The two channels between the adapter's threads and the runtime.
inline constexpr std::size_t kPacketChannelCapacity = 32768;
// The lane that the ingress loop forwards to the adapter's first lane (see
// ForwardedLane in ingress.hpp).
inline constexpr std::size_t kForwardedLaneCapacity = 8192;

inline std::pair<PacketSender, PacketReceiver> packet_channel() {
  return PacketQueue::create(kPacketChannelCapacity);
}

}  // namespace velt::tun
