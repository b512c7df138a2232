#pragma once
// Memory taken straight from the kernel, outside the allocator's arenas.
// What lives as long as an index does then leaves no holes between the
// short-lived buffers of the threads that built it, capacity never touched
// costs no resident memory, and growing moves pages instead of copying them.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace vireton::repo::detail {

// Advises the pages from `start`, `bytes` long, to take huge pages.
void advise_huge(void* start, std::size_t bytes);

// Anonymous private pages; `bytes` rounded up to whole pages. Given the
// size of huge pages (a power of two), a region of at least half of one
// lies at, and covers, whole huge pages and is advised to take them: for
// room that is filled from start to end and kept, where huge pages waste
// little and each saves hundreds of faults. Growing keeps ordinary pages.
class MappedRegion {
 public:
  MappedRegion() = default;
  explicit MappedRegion(std::size_t bytes, std::size_t huge_pages = 0);
  MappedRegion(MappedRegion&& other) noexcept;
  MappedRegion& operator=(MappedRegion&& other) noexcept;
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;
  ~MappedRegion();

  // At least `bytes` long, the contents kept; the pages may move.
  void grow(std::size_t bytes);
  // Hands the pages after the first `bytes` (to the whole page) back to
  // the system: room that will not be filled, such as the rest of the huge
  // page the last bytes lie on. They read as zeros if written after all,
  // and are never again made part of a huge page, which would bring them
  // back.
  void release_after(std::size_t bytes);
  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// A growable array of trivially copyable values in one mapped region.
template <typename T>
class MappedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  MappedArray() = default;
  MappedArray(MappedArray&& other) noexcept
      : region_(std::move(other.region_)), size_(std::exchange(other.size_, 0)),
        written_(std::exchange(other.written_, 0)) {}
  MappedArray& operator=(MappedArray&& other) noexcept {
    region_ = std::move(other.region_);
    size_ = std::exchange(other.size_, 0);
    written_ = std::exchange(other.written_, 0);
    return *this;
  }

  void push_back(const T& value) {
    if (size_ == capacity()) grow(size_ + 1);
    std::memcpy(region_.data() + size_ * sizeof(T), &value, sizeof(T));
    ++size_;
    written_ = std::max(written_, size_);
  }
  // Grows or shrinks to `n` values, the new ones all zero bytes. Room never
  // in use is zero as the kernel gave it: clearing it would only fault its
  // pages in before they are needed.
  void resize(std::size_t n) {
    if (n > capacity()) grow(n);
    const std::size_t used_before = std::min(n, written_);
    if (used_before > size_) {
      std::memset(region_.data() + size_ * sizeof(T), 0, (used_before - size_) * sizeof(T));
    }
    size_ = n;
    written_ = std::max(written_, size_);
  }
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* data() const { return reinterpret_cast<const T*>(region_.data()); }
  T* data() { return reinterpret_cast<T*>(region_.data()); }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& operator[](std::size_t i) { return data()[i]; }
  std::span<const T> span() const { return {data(), size_}; }

 private:
  std::size_t capacity() const { return region_.size() / sizeof(T); }
  // Room for at least `n` values. Growing moves the pages, which makes
  // every core running this process drop its cached translations: grow
  // in large steps, as untouched room costs no resident memory.
  void grow(std::size_t n) {
    region_.grow(std::max({kFirstBytes, region_.size() * 4, n * sizeof(T)}));
  }
  static constexpr std::size_t kFirstBytes = std::size_t{64} << 10;

  MappedRegion region_;
  std::size_t size_ = 0;
  // Values ever in use (at most the capacity): room past them was never
  // written since the kernel gave it.
  std::size_t written_ = 0;
};

// Room for texts, handed out one after another; each piece keeps its
// address for as long as the arena lives. Filled from start to end, so on
// huge pages where given their size.
class TextArena {
 public:
  explicit TextArena(std::size_t huge_pages = 0) : huge_pages_(huge_pages) {}

  char* allocate(std::size_t bytes);
  // Hands back the room after the last text, once no more are to come.
  void release_unused();

 private:
  static constexpr std::size_t kPageBytes = std::size_t{4} << 20;
  std::size_t huge_pages_;
  std::vector<MappedRegion> pages_;
  std::size_t used_ = 0;  // in the last page
};

}  // namespace vireton::repo::detail
