#include "velt/base/memory_return.hpp"

#include <mutex>

namespace velt::base {

void BurstTracker::opened() {
  ++live_;
  if (live_ > peak_) peak_ = live_;
}

bool BurstTracker::closed() {
  if (live_ > 0) --live_;
  ++ended_;
  const bool burst_over = peak_ >= burst_ && ended_ >= burst_ && live_ <= peak_ / 2;
  const bool drained = draining_ && live_ == 0;
  if (!burst_over && !drained) return false;
  draining_ = live_ > 0;
  peak_ = live_;
  ended_ = 0;
  return true;
}

namespace {

std::mutex g_mu;
BurstTracker g_tracker;  // guarded by g_mu

}  // namespace

LiveConnection::LiveConnection() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_tracker.opened();
}

LiveConnection::~LiveConnection() {
  bool burst_over = false;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    burst_over = g_tracker.closed();
  }
  if (burst_over) return_free_heap_memory();
}

}  // namespace velt::base
