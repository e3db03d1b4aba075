#pragma once
// The bound on connections that wait for their way out. Every connection the
// adapter accepts is carried by a tunnel stream or a direct connection, and
// opening that takes a while (the owner lookup, a place in an upstream pool,
// the connect). A connection holds a slot from its SYN until the flow
// engine has opened its way out, or has given up. While every slot is taken,
// or the destination's share of them, a new SYN gets no answer and leaves no
// state behind: the application's TCP sends it again a second later, as it
// does when a server's backlog of half-open connections is full. So a burst
// of connects (a port scan) waits in the scanning program's own kernel, not
// here, and cannot take every place in the pool line or every slot from the
// connections of other destinations.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace velt::tun {

// Connections waiting for their way out, at most, in all and per
// destination address.
inline constexpr std::size_t kMaxPendingFlows = 256;
inline constexpr std::size_t kMaxPendingFlowsPerDestination = 64;

struct PendingFlowLimits {
  std::size_t total = kMaxPendingFlows;
  std::size_t per_destination = kMaxPendingFlowsPerDestination;
};

class PendingFlows;

// One connection's slot: released once (release() or the destructor).
class PendingSlot {
 public:
  PendingSlot() = default;
  PendingSlot(PendingSlot&& o) noexcept : owner_(std::move(o.owner_)), destination_(o.destination_) {}
  PendingSlot& operator=(PendingSlot&& o) noexcept {
    if (this != &o) {
      release();
      owner_ = std::move(o.owner_);
      destination_ = o.destination_;
    }
    return *this;
  }
  PendingSlot(const PendingSlot&) = delete;
  PendingSlot& operator=(const PendingSlot&) = delete;
  ~PendingSlot() { release(); }

  // Frees the slot for the next SYN; later calls do nothing.
  void release();
  bool held() const { return owner_ != nullptr; }

 private:
  friend class PendingFlows;
  PendingSlot(std::shared_ptr<PendingFlows> owner, std::uint32_t destination)
      : owner_(std::move(owner)), destination_(destination) {}
  std::shared_ptr<PendingFlows> owner_;
  std::uint32_t destination_ = 0;
};

class PendingFlows : public std::enable_shared_from_this<PendingFlows> {
 public:
  static std::shared_ptr<PendingFlows> create(PendingFlowLimits limits = {}) {
    return std::shared_ptr<PendingFlows>(new PendingFlows(limits));
  }

  // A slot for a connection to `destination`, or nothing while the limits
  // are reached.
  std::optional<PendingSlot> try_take(std::uint32_t destination);

  std::size_t pending() const;
  std::size_t pending_to(std::uint32_t destination) const;
  const PendingFlowLimits& limits() const { return limits_; }

 private:
  friend class PendingSlot;
  explicit PendingFlows(PendingFlowLimits limits) : limits_(limits) {}
  void give_back(std::uint32_t destination);

  const PendingFlowLimits limits_;
  mutable std::mutex mu_;
  std::size_t pending_ = 0;
  std::unordered_map<std::uint32_t, std::size_t> per_destination_;
};

}  // namespace velt::tun
