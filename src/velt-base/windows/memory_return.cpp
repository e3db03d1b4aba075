#include "velt/base/memory_return.hpp"

#include <cstdlib>

namespace velt::base {

// The process heap decommits freed memory by itself.
void return_free_heap_memory() {}

// Its per-thread caches are its own business: nothing to take.
void take_thread_cached_blocks(std::vector<void*>&) {}

void free_past_thread_caches(std::vector<void*>& blocks) {
  for (void* block : blocks) std::free(block);
  blocks.clear();
}

// Its heaps decommit their free tops by themselves as well.
void* take_heap_top_block() { return nullptr; }

void free_returning_heap_tops(std::vector<void*>& blocks) {
  for (void* block : blocks) std::free(block);
  blocks.clear();
}

// It also keeps what it decommits on its own terms; nothing to tune.
void keep_freed_heap_for_reuse() {}

}  // namespace velt::base
