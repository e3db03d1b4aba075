#pragma once
// Connections come and go in bursts. The allocator keeps what a burst of
// closes freed for later reuse and hands little of it back to the system on
// its own, so after many connections close, the freed heap memory is
// returned explicitly: each time at least kMemoryReturnBurst connections
// have ended since the last return and the live ones are at most half of
// their peak since then (itself at least kMemoryReturnBurst), and once more
// when the last live connection of such a burst ends. A steady flow of short connections never gets there; a large
// burst ending does, a few times at most. What goes only later (the upstream
// connections a pool opened for the burst and drops once they have idled
// out) is returned once more after it is gone: see
// return_memory_when_released.

#include <cstddef>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>

namespace velt::base {

inline constexpr std::size_t kMemoryReturnBurst = 256;

// The counting behind the rule above, without the return itself.
class BurstTracker {
 public:
  explicit BurstTracker(std::size_t burst = kMemoryReturnBurst) : burst_(burst) {}
  void opened();
  // True when this close ends a burst: the caller returns the freed memory.
  bool closed();
  std::size_t live() const { return live_; }

 private:
  std::size_t burst_;
  std::size_t live_ = 0;
  std::size_t peak_ = 0;    // since the last return
  std::size_t ended_ = 0;   // since the last return
  bool draining_ = false;   // a burst is ending: return again at zero
};

// Hands the allocator's free heap memory back to the system where the
// platform's allocator allows it.
void return_free_heap_memory();

// What a burst's end does: the return above, after the freed blocks that
// per-thread caches keep (the scheduler's recycled blocks and the
// allocator's own) have been given back to the heap on every worker thread
// of the set `ex` runs on, or on the calling thread when `ex` is no
// worker's. Those caches hold the
// last blocks freed on their thread, scattered through the memory the burst
// used, and each keeps its page resident however much around it is free.
// Then the free top of each of those threads' heaps goes back as well
// (free_returning_heap_tops), which the return above does not reach.
// The work is posted to the workers: this returns before it is done.
void return_memory_after_burst(const asio::any_io_executor& ex);

// A hold on one more such return: return_memory_after_burst runs once the
// last copy of the handle given here is gone. Handed to things released
// together that go at their own pace (connections whose drivers still have
// to end), it returns their memory after the last of them has gone.
std::shared_ptr<const void> return_memory_when_released(const asio::any_io_executor& ex);

// The allocator's per-thread cache (glibc keeps up to 7 freed blocks of
// each small size for the thread that freed them, beyond the reach of the
// return above): takes every block it holds for the calling thread, still
// allocated, into `into`. Nothing where the allocator has no such cache.
void take_thread_cached_blocks(std::vector<void*>& into);

// Frees `blocks` (then clears it) on a thread of its own that has ended when
// this returns: a thread's cache is emptied into the heap as it ends, so
// none of them stays in a cache.
void free_past_thread_caches(std::vector<void*>& blocks);

// A block of the calling thread's heap, to be given to
// free_returning_heap_tops after the return above: the allocator hands the
// free top of a thread's heap back only while it frees a large enough block
// of that heap, and only when the top exceeds the threshold that
// keep_freed_heap_for_reuse raised. Null where nothing needs it.
void* take_heap_top_block();
// Frees `blocks` (then clears it) so that each one's heap hands its free top
// back to the system.
void free_returning_heap_tops(std::vector<void*>& blocks);

// Called once at startup. By default the allocator hands the top of a heap
// back to the system as soon as 128 KiB of it are free, and a busy tunnel
// frees and takes that much many times a second: every cycle is a system
// call and a page fault per page. Up to kHeapKeepFree bytes of free top are
// kept per heap instead; the returns after a burst of closes above still
// give everything back.
inline constexpr std::size_t kHeapKeepFree = std::size_t{8} << 20;
void keep_freed_heap_for_reuse();

// One live connection for the process-wide tracker, for as long as it lives;
// `ex` is where it runs (the return after a burst reaches that worker set).
class LiveConnection {
 public:
  explicit LiveConnection(asio::any_io_executor ex);
  ~LiveConnection();
  LiveConnection(const LiveConnection&) = delete;
  LiveConnection& operator=(const LiveConnection&) = delete;

 private:
  asio::any_io_executor ex_;
};

}  // namespace velt::base
