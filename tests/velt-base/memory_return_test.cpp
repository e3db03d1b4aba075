#include "velt/base/memory_return.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velt::base {
namespace {

// A run of opens (+n) and closes (-n); the closes after which the tracker
// asks for a return, numbered by how many connections were live just after.
struct Case {
  std::string name;
  std::vector<int> steps;
  std::vector<std::size_t> returns_at_live;
};

TEST(BurstTracker, ReturnsWhenABurstOfClosesEnds) {
  const std::vector<Case> cases = {
      {"a thousand close: at half, at half again, and at zero", {1000, -1000}, {500, 244, 0}},
      {"fewer than a burst never return", {255, -255}, {}},
      {"one at a time, many times over, never returns", {1, -1, 1, -1, 1, -1, 1, -1}, {}},
      {"a burst exactly the size returns once, at zero", {256, -256}, {0}},
      {"a burst that only shrinks by a third does not return", {900, -300}, {}},
      {"then closing the rest returns at half, at half again and at zero", {900, -300, -600}, {450, 194, 0}},
      {"new opens in between keep the peak and delay the return", {600, -200, 200, -300, -300}, {300, 44, 0}},
  };
  for (const auto& c : cases) {
    BurstTracker tracker(256);
    std::vector<std::size_t> returns;
    for (int step : c.steps) {
      for (int i = 0; i < (step > 0 ? step : -step); ++i) {
        if (step > 0) {
          tracker.opened();
        } else if (tracker.closed()) {
          returns.push_back(tracker.live());
        }
      }
    }
    EXPECT_EQ(returns, c.returns_at_live) << c.name;
  }
}

TEST(BurstTracker, ReturnsAgainOnlyAfterAnotherBurst) {
  BurstTracker tracker(256);
  for (int i = 0; i < 512; ++i) tracker.opened();
  int returns = 0;
  for (int i = 0; i < 512; ++i) returns += tracker.closed() ? 1 : 0;
  EXPECT_EQ(returns, 2);  // at 256 live, then at zero
  // Steady short connections afterwards: no more returns.
  for (int i = 0; i < 5000; ++i) {
    tracker.opened();
    EXPECT_FALSE(tracker.closed());
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define VELT_ALLOCATOR_REPLACED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELT_ALLOCATOR_REPLACED 1
#endif
#endif

// Small blocks this thread just freed sit in its cache; taking the cache
// hands them back still allocated, and freeing them past the caches gives
// them to the heap (the sanitizer's leak check sees any that are lost).
TEST(ThreadCachedBlocks, TakesWhatThisThreadJustFreedAndFreesItAll) {
#if !defined(__GLIBC__) || defined(VELT_ALLOCATOR_REPLACED)
  GTEST_SKIP() << "the allocator of this build keeps no per-thread cache of its own";
#else
  const std::vector<std::size_t> sizes = {24, 100, 500, 1000};
  std::vector<void*> freed;
  for (std::size_t size : sizes) {
    for (int i = 0; i < 3; ++i) freed.push_back(std::malloc(size));
  }
  for (void* block : freed) std::free(block);
  std::vector<void*> taken;
  take_thread_cached_blocks(taken);
  for (void* block : freed) {
    EXPECT_NE(std::find(taken.begin(), taken.end(), block), taken.end()) << "a freed block stayed in the cache";
  }
  free_past_thread_caches(taken);
  EXPECT_TRUE(taken.empty());
#endif
}

// The thread sanitizer's allocator keeps heaps of its own as well.
#if defined(VELT_ALLOCATOR_REPLACED) || defined(__SANITIZE_THREAD__)
#define VELT_HEAPS_REPLACED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELT_HEAPS_REPLACED 1
#endif
#endif

#if defined(__GLIBC__) && !defined(VELT_HEAPS_REPLACED)
// Pages of [from, to) that are resident; `scratch` is made large enough
// beforehand, so that counting allocates nothing.
std::size_t resident_pages(std::uintptr_t from, std::uintptr_t to, std::vector<unsigned char>& scratch) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  from &= ~(page - 1);
  const std::size_t pages = (to - from + page - 1) / page;
  if (pages > scratch.size() || mincore(reinterpret_cast<void*>(from), to - from, scratch.data()) != 0) return 0;
  return static_cast<std::size_t>(
      std::count_if(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(pages),
                    [](unsigned char c) { return (c & 1) != 0; }));
}
#endif

// A thread's heap keeps its free top resident once the threshold is raised
// (and malloc_trim leaves such tops alone); freeing the thread's top block
// hands that top back.
TEST(HeapTops, FreeingATopBlockHandsTheThreadsFreeHeapTopBack) {
#if !defined(__GLIBC__) || defined(VELT_HEAPS_REPLACED)
  GTEST_SKIP() << "the allocator of this build trims its heaps on its own terms";
#else
  keep_freed_heap_for_reuse();
  std::size_t peak = 0;
  std::size_t kept = 0;
  std::size_t returned = 0;
  std::thread([&] {
    // Larger than the per-thread cache takes: every block goes back to the
    // heap. Nothing is allocated after them while they are freed and
    // counted, so that their memory becomes the heap's top.
    constexpr std::size_t kBlock = 2000;
    constexpr int kBlocks = 2000;
    std::vector<unsigned char> scratch(2 * kBlocks * kBlock / 4096);
    std::vector<void*> tops;
    tops.reserve(1);
    std::vector<void*> blocks;
    blocks.reserve(kBlocks);
    for (int i = 0; i < kBlocks; ++i) {
      blocks.push_back(std::malloc(kBlock));
      std::memset(blocks.back(), 1, kBlock);
    }
    const auto [lo, hi] = std::minmax_element(blocks.begin(), blocks.end());
    const auto from = reinterpret_cast<std::uintptr_t>(*lo);
    const auto to = reinterpret_cast<std::uintptr_t>(*hi) + kBlock;
    peak = resident_pages(from, to, scratch);
    for (void* block : blocks) std::free(block);
    kept = resident_pages(from, to, scratch);
    tops.push_back(take_heap_top_block());
    free_returning_heap_tops(tops);
    EXPECT_TRUE(tops.empty());
    returned = resident_pages(from, to, scratch);
  }).join();
  EXPECT_GE(peak, 900u);  // some 3.8 MiB written
  EXPECT_GE(kept, peak * 3 / 4) << "the free top was handed back without the top block";
  EXPECT_LE(returned, peak / 8) << "of " << peak << " pages, " << returned << " stayed resident";
#endif
}

}  // namespace
}  // namespace velt::base
