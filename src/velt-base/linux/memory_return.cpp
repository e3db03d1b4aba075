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

}  // namespace velt::base
