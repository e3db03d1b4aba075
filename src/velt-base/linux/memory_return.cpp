#include "velt/base/memory_return.hpp"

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

void keep_freed_heap_for_reuse() {
#if defined(__GLIBC__)
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapKeepFree));
#endif
}

}  // namespace velt::base
