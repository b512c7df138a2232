#include "vireton/base/memory.h"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vireton {
namespace {

std::atomic<MemoryRelease> chosen{nullptr};

}  // namespace

void set_memory_release(MemoryRelease release) { chosen.store(release, std::memory_order_release); }

void release_free_memory() {
  if (const MemoryRelease release = chosen.load(std::memory_order_acquire)) release();
}

void trim_allocator_heaps() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void set_index_memory_policy() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
  set_memory_release(trim_allocator_heaps);
}

}  // namespace vireton
