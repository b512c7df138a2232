#include "vireton/base/memory.h"

// Any C library header says which library it is.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vireton {

void trim_allocator_heaps() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

MemoryPolicy adopt_index_memory_policy() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
  return MemoryPolicy{.release_free = trim_allocator_heaps};
}

}  // namespace vireton
