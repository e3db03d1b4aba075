#include "velt/base/memory_return.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velt::base {

void return_free_heap_memory() {
#if defined(__GLIBC__)
  // Every arena, including the free pages inside them, not only their tops.
  malloc_trim(0);
#endif
}

#if defined(__GLIBC__)
namespace {

// glibc's per-thread cache by default: 64 size classes 16 bytes apart, the
// first for requests up to 24 bytes, up to 7 blocks in each.
constexpr std::size_t kCacheClasses = 64;
constexpr std::size_t kCacheClassStep = 16;
constexpr std::size_t kCacheSmallestRequest = 24;
constexpr std::size_t kCachePerClass = 7;

}  // namespace
#endif

void take_thread_cached_blocks(std::vector<void*>& into) {
#if defined(__GLIBC__)
  // A request is served from the cache while its class has blocks there, so
  // as many requests as a class holds at most take all of its blocks (and,
  // when it held fewer, some from the heap, which go back with the rest).
  into.reserve(into.size() + kCacheClasses * kCachePerClass);
  for (std::size_t c = 0; c < kCacheClasses; ++c) {
    for (std::size_t i = 0; i < kCachePerClass; ++i) {
      if (void* block = std::malloc(kCacheSmallestRequest + c * kCacheClassStep)) into.push_back(block);
    }
  }
#else
  (void)into;
#endif
}

void free_past_thread_caches(std::vector<void*>& blocks) {
  if (blocks.empty()) return;
  auto free_all = [&blocks] {
    for (void* block : blocks) std::free(block);
  };
  try {
    std::thread(free_all).join();
  } catch (const std::system_error&) {
    free_all();  // no thread to be had: freed here, into this thread's cache
  }
  blocks.clear();
}

#if defined(__GLIBC__)
namespace {

// glibc trims the top of a thread's heap (malloc_trim leaves those alone)
// when a free leaves a free block of at least this much in it.
constexpr std::size_t kHeapTopTrigger = std::size_t{64} << 10;

std::atomic<bool> g_keeps_free_top{false};  // keep_freed_heap_for_reuse was called
std::mutex g_threshold_mu;                  // one lowering of the threshold at a time

}  // namespace
#endif

void* take_heap_top_block() {
#if defined(__GLIBC__)
  // Below the size glibc maps on its own, so it comes from this thread's heap.
  if (g_keeps_free_top.load()) return std::malloc(kHeapTopTrigger);
#endif
  return nullptr;
}

void free_returning_heap_tops(std::vector<void*>& blocks) {
#if defined(__GLIBC__)
  if (!blocks.empty()) {
    std::lock_guard<std::mutex> lock(g_threshold_mu);
    // While the threshold is down, a heap keeps no free top beyond the
    // allocator's usual padding.
    mallopt(M_TRIM_THRESHOLD, 0);
    for (void* block : blocks) std::free(block);
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapKeepFree));
  }
#else
  for (void* block : blocks) std::free(block);
#endif
  blocks.clear();
}

void keep_freed_heap_for_reuse() {
#if defined(__GLIBC__)
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapKeepFree));
  g_keeps_free_top.store(true);
#endif
}

}  // namespace velt::base
