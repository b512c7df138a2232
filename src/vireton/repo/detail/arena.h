#pragma once
// Room for many small keys that must not move while their tables point at
// them: blocks filled one after another, so a key costs no allocation of
// its own, and a long key gets room of its own so it wastes no block.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace vireton::repo::detail {

class BlockArena {
 public:
  explicit BlockArena(std::size_t block_bytes = std::size_t{64} << 10)
      : block_bytes_(block_bytes) {}

  // `bytes` of room (more than 0), kept until clear().
  char* allocate(std::size_t bytes) {
    if (bytes > block_bytes_ / 4) {
      long_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
      return long_.back().get();
    }
    if (used_ == 0 || block_bytes_ - filled_ < bytes) {
      if (used_ == blocks_.size()) {
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_bytes_));
      }
      ++used_;
      filled_ = 0;
    }
    char* const at = blocks_[used_ - 1].get() + filled_;
    filled_ += bytes;
    return at;
  }

  // A copy of `bytes`, kept until clear(); an empty key needs no room.
  std::string_view keep(std::string_view bytes) {
    if (bytes.empty()) return {};
    char* const at = allocate(bytes.size());
    std::memcpy(at, bytes.data(), bytes.size());
    return {at, bytes.size()};
  }

  // Forgets every key. Up to `blocks_kept` blocks stay for the next keys:
  // an arena cleared per file keeps one, so that one large file does not
  // hold its room for every small one after it.
  void clear(std::size_t blocks_kept = 1) {
    if (blocks_.size() > blocks_kept) blocks_.resize(blocks_kept);
    long_.clear();
    used_ = 0;
    filled_ = 0;
  }

 private:
  std::size_t block_bytes_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0;    // blocks in use; the last is being filled
  std::size_t filled_ = 0;  // bytes of the last block in use
  std::vector<std::unique_ptr<char[]>> long_;
};

}  // namespace vireton::repo::detail
