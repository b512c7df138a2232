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
#include "vireton/base/memory.h"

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
  // Map the slack too and cut it off.
  void* p = ::mmap(nullptr, size + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw os_error(errno, "cannot map memory for the index");
  char* start = static_cast<char*>(p);
  if (huge != 0) {
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    char* aligned = start + ((huge - address % huge) % huge);
    if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
    const std::size_t tail = static_cast<std::size_t>(start + size + huge - (aligned + size));
    if (tail > 0) ::munmap(aligned + size, tail);
    start = aligned;
    advise_huge_pages(start, size);
  }
  return start;
}

}  // namespace

MappedRegion::MappedRegion(std::size_t bytes, bool huge) {
  if (bytes == 0) return;
  const std::size_t page = huge ? region_huge_page_bytes() : 0;
  const std::size_t size = page != 0 ? round_up(bytes, page) : whole_pages(bytes);
  data_ = map_pages(size, page);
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
  // From half a huge page on, the pages lie where huge pages can back them.
  const std::size_t huge = region_huge_page_bytes();
  const std::size_t page = huge != 0 && bytes >= huge / 2 ? huge : 0;
  if (data_ == nullptr) {
    *this = MappedRegion(bytes, page != 0);
    return;
  }
  const std::size_t size = page != 0 ? round_up(bytes, page) : whole_pages(bytes);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not follow mremap: pages one thread moved away and
  // another then mapped at the old address keep the first thread's accesses
  // in its shadow, which it reports as races. Mapping anew and copying keeps
  // every report a real one.
  {
    MappedRegion to(size, page != 0);
    std::memcpy(to.data_, data_, size_);
    *this = std::move(to);
    return;
  }
#endif
  if (page != 0 && size_ < page / 2) {
    // Small pages moved in would keep the first huge page's range in small
    // pages, each of the rest faulting in alone: copied instead.
    MappedRegion to(size, true);
    std::memcpy(to.data_, data_, size_);
    *this = std::move(to);
    return;
  }
  void* p = nullptr;
  if (page != 0) {
    char* to = map_pages(size, page);
    p = ::mremap(data_, size_, size, MREMAP_MAYMOVE | MREMAP_FIXED, to);
    if (p == MAP_FAILED) {
      const int error = errno;
      ::munmap(to, size);
      throw os_error(error, "cannot grow the index's memory");
    }
    // The moved pages bring their own region's advice.
    advise_huge_pages(p, size);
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
