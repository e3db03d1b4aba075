#include "velt/base/memory_return.hpp"

namespace velt::base {

// The process heap decommits freed memory by itself.
void return_free_heap_memory() {}

// It also keeps what it decommits on its own terms; nothing to tune.
void keep_freed_heap_for_reuse() {}

}  // namespace velt::base
