#include "velt/base/memory_return.hpp"

namespace velt::base {

// The process heap decommits freed memory by itself.
void return_free_heap_memory() {}

}  // namespace velt::base
