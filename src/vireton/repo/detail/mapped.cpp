#include "vireton/repo/detail/mapped.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"

namespace vireton::repo::detail {
namespace {

std::size_t whole_pages(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From here up, once the heaps grow in large steps, blocks are maps of
// their own.
constexpr std::size_t kHeapBlocksBelow = std::size_t{32} << 20;
// MADV_COLLAPSE, newer than the C library's headers. Kernels without it
// refuse the call, which costs nothing.
constexpr int kCollapse = 25;

std::size_t whole_huge_pages(std::size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

// `size` bytes of fresh pages; with `huge`, at a 2 MiB aligned start,
// which huge pages need, and advised to take them.
char* map_pages(std::size_t size, bool huge) {
  // Map the slack too and cut it off.
  const std::size_t slack = huge ? kHugePage : 0;
  void* p = ::mmap(nullptr, size + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw os_error(errno, "cannot map memory for the index");
  char* start = static_cast<char*>(p);
  if (huge) {
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    char* aligned = start + ((kHugePage - address % kHugePage) % kHugePage);
    if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
    const std::size_t tail = static_cast<std::size_t>(start + size + slack - (aligned + size));
    if (tail > 0) ::munmap(aligned + size, tail);
    start = aligned;
    // Only advice: without huge pages the region works the same.
    ::madvise(start, size, MADV_HUGEPAGE);
  }
  return start;
}

}  // namespace

void grow_heaps_in_large_steps() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBlocksBelow)); });
  ::mallopt(M_TOP_PAD, 16 << 20);
#endif
}

void keep_small_heap_tops() {
#if defined(__GLIBC__)
  ::mallopt(M_TOP_PAD, static_cast<int>(kHugePage));
#endif
}

void advise_huge_pages_for_heap() {
#if defined(__GLIBC__)
  thread_local bool advised = false;
  if (advised) return;
  advised = true;
  // glibc keeps a thread arena's heap in a reservation aligned to its
  // 64 MiB size; the main arena's lies in the same span as the break.
  constexpr std::uintptr_t kHeapSpan = std::uintptr_t{64} << 20;
  void* probe = std::malloc(1);
  const auto at = reinterpret_cast<std::uintptr_t>(probe);
  std::free(probe);
  const std::uintptr_t span = at & ~(kHeapSpan - 1);
  // Unmapped parts of the span only make the call report ENOMEM.
  ::madvise(reinterpret_cast<void*>(span), kHeapSpan, MADV_HUGEPAGE);
  // The heap's pages touched before this advice (a new heap's header and
  // the thread's cache) keep their huge page's range in small pages, each
  // of the rest faulting in alone, unless collapsed into one now.
  ::madvise(reinterpret_cast<void*>(at & ~(kHugePage - 1)), kHugePage, kCollapse);
  // The heap's pages are made usable in steps, each as far as it needs, and
  // the huge page's range that the usable end cuts through is faulted page
  // by page, the rest of it too once the end moves on: on a heap that grows
  // far, most of what lies beyond its first step. Taken and given back at
  // once, a block just short of what the heaps still serve moves that end
  // halfway through the heap's span, where it stays when the heap shrinks.
  // Its pages are never touched.
  void* block = std::malloc(kHeapBlocksBelow - kHugePage / 2);
  asm volatile("" : : "r"(block) : "memory");  // kept, unused as it is
  std::free(block);
#endif
}

void release_free_heap_pages() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

MappedRegion::MappedRegion(std::size_t bytes, bool huge) {
  if (bytes == 0) return;
  const std::size_t size = huge ? whole_huge_pages(bytes) : whole_pages(bytes);
  data_ = map_pages(size, huge);
  size_ = size;
}

MappedRegion::MappedRegion(MappedRegion&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedRegion& MappedRegion::operator=(MappedRegion&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedRegion::~MappedRegion() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

void MappedRegion::grow(std::size_t bytes) {
  if (bytes <= size_) return;
  // From half a huge page on, the pages lie at a start that huge pages can
  // back, where what is filled from then on takes a fault per 2 MiB; at
  // most the last one is partly unused.
  const bool huge = bytes >= kHugePage / 2;
  if (data_ == nullptr) {
    *this = MappedRegion(bytes, huge);
    return;
  }
  const std::size_t size = huge ? whole_huge_pages(bytes) : whole_pages(bytes);
  void* p = nullptr;
  if (huge) {
    char* to = map_pages(size, true);
    p = ::mremap(data_, size_, size, MREMAP_MAYMOVE | MREMAP_FIXED, to);
    if (p == MAP_FAILED) {
      const int error = errno;
      ::munmap(to, size);
      throw os_error(error, "cannot grow the index's memory");
    }
    // The moved region keeps its own flags.
    ::madvise(p, size, MADV_HUGEPAGE);
    // The huge page's range the moved pages end in would stay in small
    // pages, each of the rest faulting in alone: collapsed into one now.
    const std::size_t filled_to = size_ / kHugePage * kHugePage;
    if (filled_to < size_) ::madvise(static_cast<char*>(p) + filled_to, kHugePage, kCollapse);
  } else {
    p = ::mremap(data_, size_, size, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw os_error(errno, "cannot grow the index's memory");
  }
  data_ = static_cast<char*>(p);
  size_ = size;
}

char* TextArena::allocate(std::size_t bytes) {
  if (pages_.empty() || pages_.back().size() - used_ < bytes) {
    pages_.emplace_back(std::max(kPageBytes, bytes), true);
    used_ = 0;
  }
  char* at = pages_.back().data() + used_;
  used_ += bytes;
  return at;
}


}  // namespace vireton::repo::detail
