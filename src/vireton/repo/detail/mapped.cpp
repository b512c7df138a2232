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

}  // namespace

void grow_heaps_in_large_steps() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 32 << 20); });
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
  const std::uintptr_t span = reinterpret_cast<std::uintptr_t>(probe) & ~(kHeapSpan - 1);
  std::free(probe);
  // Unmapped parts of the span only make the call report ENOMEM.
  ::madvise(reinterpret_cast<void*>(span), kHeapSpan, MADV_HUGEPAGE);
#endif
}

void release_free_heap_pages() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

MappedRegion::MappedRegion(std::size_t bytes, bool huge) {
  if (bytes == 0) return;
  const std::size_t size = huge ? (bytes + kHugePage - 1) / kHugePage * kHugePage : whole_pages(bytes);
  // Huge pages need a 2 MiB aligned start: map the slack and cut it off.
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
  data_ = start;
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
  if (data_ == nullptr) {
    *this = MappedRegion(bytes);
    return;
  }
  const std::size_t size = whole_pages(bytes);
  void* p = ::mremap(data_, size_, size, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw os_error(errno, "cannot grow the index's memory");
  data_ = static_cast<char*>(p);
  size_ = size;
  // A large array fills by the 2 MiB; at most the last one is partly
  // unused.
  if (size_ >= 4 * kHugePage) ::madvise(data_, size_, MADV_HUGEPAGE);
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
