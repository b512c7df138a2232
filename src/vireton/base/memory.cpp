#include "vireton/base/memory.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <linux/mman.h>
#include <sys/mman.h>
#endif

namespace vireton {
namespace {

std::atomic<MemoryRelease> chosen{nullptr};
std::atomic<HeapPreparation> heap_preparation{nullptr};
std::atomic<std::size_t> region_huge_pages{0};

constexpr std::size_t kHugePage = std::size_t{2} << 20;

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

void set_heap_preparation(HeapPreparation prepare) {
  heap_preparation.store(prepare, std::memory_order_release);
}

void prepare_thread_heap() {
  thread_local bool prepared = false;
  if (prepared) return;
  if (const HeapPreparation prepare = heap_preparation.load(std::memory_order_acquire)) {
    prepared = true;
    prepare();
  }
}

void advise_thread_heap_huge_pages() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Where this thread's blocks lie: a block taken and given back at once.
  void* probe = std::malloc(1);
  const auto at = reinterpret_cast<std::uintptr_t>(probe);
  std::free(probe);
  if (at == 0) return;
  // The mapping holding it, and right after it the room not yet usable,
  // which the heap is made usable from as it grows: advised now, the
  // advice holds wherever it grows.
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return;
  std::uintptr_t from = 0, usable_to = 0, to = 0;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start = 0, end = 0;
    char access[5] = {};
    if (std::sscanf(line, "%lx-%lx %4s", &start, &end, access) != 3) continue;
    if (to == 0) {
      if (start <= at && at < end) {
        from = start;
        usable_to = to = end;
      }
      continue;
    }
    if (start == to && std::strcmp(access, "---p") == 0) to = end;
    break;
  }
  std::fclose(maps);
  if (to == 0) return;
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#if defined(MADV_COLLAPSE)
  // What the heap filled before the advice (its own header, the thread's
  // cache) keeps its huge page's range in small pages, each of the rest
  // faulting in alone, unless collapsed into one now. Kernels without the
  // call refuse it.
  const std::uintptr_t range = at / kHugePage * kHugePage;
  if (range >= from && range + kHugePage <= usable_to) {
    (void)::madvise(reinterpret_cast<void*>(range), kHugePage, MADV_COLLAPSE);
  }
#endif
#endif
}

void set_region_huge_pages(std::size_t bytes) {
  region_huge_pages.store(bytes, std::memory_order_relaxed);
}

std::size_t region_huge_page_bytes() { return region_huge_pages.load(std::memory_order_relaxed); }

void advise_huge_pages(void* start, std::size_t bytes) {
  if (region_huge_page_bytes() == 0 || bytes == 0) return;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Only advice: a kernel without transparent huge pages refuses it, and
  // the pages work the same.
  (void)::madvise(start, bytes, MADV_HUGEPAGE);
#else
  (void)start;
#endif
}

void set_index_memory_policy() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  ::mallopt(M_TOP_PAD, 32 << 20);
#endif
  set_memory_release(trim_allocator_heaps);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  set_heap_preparation(advise_thread_heap_huge_pages);
  set_region_huge_pages(kHugePage);
#endif
}

}  // namespace vireton
