#include "vireton/base/memory.h"

#include <cstdint>
#include <cstdio>
// Any C library header says which library it is.
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
// The C library's header may not name the newest advice yet.
#include <linux/mman.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vireton {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

void trim_allocator_heaps() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void advise_thread_heap_huge_pages() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Where this thread's blocks lie: a block taken and given back at once.
  void* probe = std::malloc(1);
  const auto at = reinterpret_cast<std::uintptr_t>(probe);
  std::free(probe);
  if (at == 0) return;
  // The heaps this thread advised already, each with the room after it
  // into which it grows. The first thread's heap grows at the program
  // break instead, into room that takes no advice until it is there.
  struct Advised {
    std::uintptr_t from;
    std::uintptr_t to;
    bool at_break;
  };
  thread_local std::vector<Advised> advised;
  const auto program_break = [] { return reinterpret_cast<std::uintptr_t>(::sbrk(0)); };
  for (Advised& a : advised) {
    if (at < a.from || at >= a.to) continue;
    if (!a.at_break) return;
    const std::uintptr_t end = program_break();
    if (end > a.to) {
      (void)::madvise(reinterpret_cast<void*>(a.to), end - a.to, MADV_HUGEPAGE);
      a.to = end;
    }
    return;
  }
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
  const std::uintptr_t current_break = program_break();
  advised.push_back({from, to, current_break > from && current_break <= to});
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

MemoryPolicy adopt_index_memory_policy() {
  MemoryPolicy policy;
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  ::mallopt(M_TOP_PAD, 32 << 20);
  ::mallopt(M_ARENA_MAX, 3);
  policy.release_free = trim_allocator_heaps;
#endif
#if defined(__linux__) && defined(MADV_HUGEPAGE)
#if defined(__GLIBC__)
  policy.prepare_heap = advise_thread_heap_huge_pages;
#endif
  policy.region_huge_pages = kHugePage;
#endif
  return policy;
}

}  // namespace vireton
