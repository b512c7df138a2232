#include "vireton/repo/detail/mapped.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"

namespace vireton::repo::detail {
namespace {

std::size_t whole_pages(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

std::size_t round_up(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

// `size` bytes of fresh pages; with `huge` (a huge page's size), at a start
// that is a multiple of it, which huge pages need, and advised to take them.
char* map_pages(std::size_t size, std::size_t huge) {
  // The slack is mapped too and cut off.
  void* p = ::mmap(nullptr, size + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw os_error(errno, "cannot map memory for the index");
  char* start = static_cast<char*>(p);
  if (huge != 0) {
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    char* aligned = start + ((huge - address % huge) % huge);
    if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
    const auto tail = static_cast<std::size_t>(start + size + huge - (aligned + size));
    if (tail > 0) ::munmap(aligned + size, tail);
    start = aligned;
    advise_huge(start, size);
  }
  return start;
}

}  // namespace

void advise_huge(void* start, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
  // Only advice: a kernel without transparent huge pages refuses it, and
  // the pages work the same.
  (void)::madvise(start, bytes, MADV_HUGEPAGE);
#else
  (void)start;
  (void)bytes;
#endif
}

MappedRegion::MappedRegion(std::size_t bytes, std::size_t huge_pages) {
  if (bytes == 0) return;
  const std::size_t huge = huge_pages != 0 && bytes >= huge_pages / 2 ? huge_pages : 0;
  const std::size_t size = huge != 0 ? round_up(bytes, huge) : whole_pages(bytes);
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
  if (data_ == nullptr) {
    *this = MappedRegion(bytes);
    return;
  }
  const std::size_t size = whole_pages(bytes);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not follow mremap: pages one thread moved away and
  // another then mapped at the old address keep the first thread's accesses
  // in its shadow, which it reports as races. Mapping anew and copying keeps
  // every report a real one.
  MappedRegion to(size);
  std::memcpy(to.data_, data_, size_);
  *this = std::move(to);
  return;
#endif
  void* p = ::mremap(data_, size_, size, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw os_error(errno, "cannot grow the index's memory");
  data_ = static_cast<char*>(p);
  size_ = size;
}

void MappedRegion::release_after(std::size_t bytes) {
  const std::size_t from = whole_pages(bytes);
  if (from >= size_) return;
#if defined(MADV_NOHUGEPAGE)
  // First, so that the kernel's background collapsing does not fill the
  // huge page they share with the kept bytes in again.
  (void)::madvise(data_ + from, size_ - from, MADV_NOHUGEPAGE);
#endif
  // Where refused, the pages stay as they were.
  (void)::madvise(data_ + from, size_ - from, MADV_DONTNEED);
}

char* TextArena::allocate(std::size_t bytes) {
  if (pages_.empty() || pages_.back().size() - used_ < bytes) {
    pages_.emplace_back(std::max(kPageBytes, bytes), huge_pages_);
    used_ = 0;
  }
  char* at = pages_.back().data() + used_;
  used_ += bytes;
  return at;
}

void TextArena::release_unused() {
  if (!pages_.empty()) pages_.back().release_after(used_);
}

}  // namespace vireton::repo::detail
