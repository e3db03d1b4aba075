/*
 * Limits how many flows may be pending at once, in total and per destination. try_take hands out a
 * slot holding a share of its PendingFlows; releasing the slot lowers both counts under the same
 * lock.
 */
#include "velt/tun/pending_flows.hpp"

namespace velt::tun {

void PendingSlot::release() {
  if (!owner_) return;
  // With owner_ emptied first, a second release does nothing; the local share keeps the
  // PendingFlows alive until give_back returns.
  std::shared_ptr<PendingFlows> owner = std::move(owner_);
  owner_.reset();
  owner->give_back(destination_);
}

std::optional<PendingSlot> PendingFlows::try_take(std::uint32_t destination) {
  std::lock_guard lock(mu_);
  if (pending_ >= limits_.total) return std::nullopt;
  auto it = per_destination_.find(destination);
  if (it != per_destination_.end() && it->second >= limits_.per_destination) return std::nullopt;
  // Reached only once both limits have passed, so a refused call adds no entry.
  if (it == per_destination_.end()) it = per_destination_.emplace(destination, 0).first;
  ++it->second;
  ++pending_;
  return PendingSlot(shared_from_this(), destination);
}

void PendingFlows::give_back(std::uint32_t destination) {
  std::lock_guard lock(mu_);
  --pending_;
  auto it = per_destination_.find(destination);
  // Entries at zero are erased, so the map holds only destinations with pending flows.
  if (it != per_destination_.end() && --it->second == 0) per_destination_.erase(it);
}

std::size_t PendingFlows::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

std::size_t PendingFlows::pending_to(std::uint32_t destination) const {
  std::lock_guard lock(mu_);
  auto it = per_destination_.find(destination);
  return it == per_destination_.end() ? 0 : it->second;
}

}  // namespace velt::tun
