#include "vireton/repo/detail/mapped.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"

namespace vireton::repo::detail {
namespace {

std::size_t whole_pages(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// `size` bytes of fresh pages.
char* map_pages(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw os_error(errno, "cannot map memory for the index");
  return static_cast<char*>(p);
}

}  // namespace

MappedRegion::MappedRegion(std::size_t bytes) {
  if (bytes == 0) return;
  const std::size_t size = whole_pages(bytes);
  data_ = map_pages(size);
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
}

char* TextArena::allocate(std::size_t bytes) {
  if (pages_.empty() || pages_.back().size() - used_ < bytes) {
    pages_.emplace_back(std::max(kPageBytes, bytes));
    used_ = 0;
  }
  char* at = pages_.back().data() + used_;
  used_ += bytes;
  return at;
}

}  // namespace vireton::repo::detail
