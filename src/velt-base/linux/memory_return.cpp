#include "velt/base/memory_return.hpp"

#include <cstdlib>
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

void keep_freed_heap_for_reuse() {
#if defined(__GLIBC__)
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapKeepFree));
#endif
}

}  // namespace velt::base
