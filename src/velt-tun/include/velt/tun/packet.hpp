#pragma once
// Packets on the adapter side: one whole IP packet as a shared immutable
// buffer, and the bounded queues that carry packets between the adapter's
// threads, the ingress loop and the tasks that build return packets.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "velt/base/bounded_queue.hpp"

namespace velt::tun {

// One IP packet. Copies share the bytes; nothing changes them once built.
class TunPacket {
 public:
  TunPacket() = default;
  explicit TunPacket(std::vector<std::uint8_t> bytes)
      : bytes_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}
  static TunPacket copy_of(std::span<const std::uint8_t> bytes) {
    return TunPacket(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }

  std::span<const std::uint8_t> bytes() const {
    return bytes_ ? std::span<const std::uint8_t>(*bytes_) : std::span<const std::uint8_t>();
  }
  std::size_t size() const { return bytes_ ? bytes_->size() : 0; }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

// Every packet handed to the adapter is at most this long.
inline constexpr std::size_t kMaxPacketLength = 65535;

using PacketQueue = base::BoundedQueue<TunPacket>;
using PacketSender = PacketQueue::Sender;
using PacketReceiver = PacketQueue::Receiver;

// The two channels between the adapter's threads and the runtime.
inline constexpr std::size_t kPacketChannelCapacity = 32768;
// Packets built by the TCP endpoints and UDP reply tasks on their way to the
// ingress loop, which moves them to the adapter.
inline constexpr std::size_t kReturnQueueCapacity = 8192;

inline std::pair<PacketSender, PacketReceiver> packet_channel() {
  return PacketQueue::create(kPacketChannelCapacity);
}

}  // namespace velt::tun
