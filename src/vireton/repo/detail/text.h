#pragma once
// Small text helpers shared by the language adapters and the walker.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vireton::repo::detail {

// The text split into words at runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The number of "\n" bytes of a text, counted 64 at a time: every file of
// a start is counted, and a byte-wise count costs several instructions
// a byte.
std::size_t count_line_feeds(std::string_view text);

// The positions of the "\n" bytes of a text, in order, found 64 bytes at a
// time: the line listers visit every line, and a search per line costs more
// than the line's own test when most lines are short.
class LineFeeds {
 public:
  explicit LineFeeds(std::string_view text) : text_(text) {}

  // The next "\n" after the one returned last (the first one at first), or
  // npos when there is none.
  std::size_t next() {
    while (mask_ == 0) {
      if (block_ >= text_.size()) return std::string_view::npos;
      load();
    }
    const std::size_t at = base_ + static_cast<std::size_t>(std::countr_zero(mask_));
    mask_ &= mask_ - 1;
    return at;
  }

 private:
  void load() {
    base_ = block_;
    const std::size_t left = text_.size() - block_;
    if (left >= 64) {
      mask_ = feeds_in_64(text_.data() + block_);
    } else {
      char tail[64] = {};  // the padding holds no "\n"
      std::memcpy(tail, text_.data() + block_, left);
      mask_ = feeds_in_64(tail);
    }
    block_ += 64;
  }

  friend std::size_t count_line_feeds(std::string_view text);

  static std::uint64_t feeds_in_64(const char* p) {
#if defined(__SSE2__)
    const __m128i feed = _mm_set1_epi8('\n');
    std::uint64_t mask = 0;
    for (int i = 0; i < 4; ++i) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed)));
      mask |= static_cast<std::uint64_t>(bits) << (16 * i);
    }
    return mask;
#else
    std::uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) {
      if (p[i] == '\n') mask |= std::uint64_t{1} << i;
    }
    return mask;
#endif
  }

  std::string_view text_;
  std::size_t block_ = 0;  // where the next block to load starts
  std::size_t base_ = 0;   // where the loaded block starts
  std::uint64_t mask_ = 0; // its line feeds not yet returned
};

}  // namespace vireton::repo::detail
