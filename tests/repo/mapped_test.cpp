// Memory taken from the kernel keeps what was written to it while it grows
// and moves.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "vireton/repo/detail/mapped.h"

namespace vireton::repo::detail {
namespace {

std::uint32_t pattern(std::size_t i) { return static_cast<std::uint32_t>(i * 2654435761u + 7); }

// One value at a time, so that the array passes each of its growth steps
// (64 KiB, four times larger each time) with values in every page.
TEST(MappedArrayTest, KeepsEveryValueThroughEachGrowthStep) {
  for (const std::size_t count : {std::size_t{1}, std::size_t{16 << 10}, std::size_t{16 << 10} + 1,
                                  std::size_t{300'000}, std::size_t{3'000'000}}) {
    SCOPED_TRACE(count);
    MappedArray<std::uint32_t> values;
    for (std::size_t i = 0; i < count; ++i) values.push_back(pattern(i));
    ASSERT_EQ(values.size(), count);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < count; ++i) wrong += values[i] != pattern(i);
    EXPECT_EQ(wrong, 0u);
  }
}

// New values are zero even where the room they take was in use before a
// clear, and the old values stay as they were below.
TEST(MappedArrayTest, ResizeZeroesWhatItAdds) {
  MappedArray<std::uint64_t> values;
  for (std::size_t i = 0; i < 1000; ++i) values.push_back(~std::uint64_t{0});
  values.resize(10);
  values.resize(600'000);  // past several growth steps
  for (std::size_t i = 0; i < 10; ++i) ASSERT_EQ(values[i], ~std::uint64_t{0}) << i;
  std::size_t nonzero = 0;
  for (std::size_t i = 10; i < values.size(); ++i) nonzero += values[i] != 0;
  EXPECT_EQ(nonzero, 0u);
}

// A region grown in steps, from a part of a page to several mebibytes,
// keeps its bytes.
TEST(MappedRegionTest, GrowKeepsBytes) {
  MappedRegion region(100);
  std::size_t written = 0;
  for (const std::size_t size : {std::size_t{4096}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1,
                                 std::size_t{2} << 20, (std::size_t{6} << 20) + 5}) {
    SCOPED_TRACE(size);
    region.grow(size);
    ASSERT_GE(region.size(), size);
    for (std::size_t i = 0; i < written; ++i) {
      ASSERT_EQ(static_cast<unsigned char>(region.data()[i]), pattern(i) & 0xFFu) << i;
    }
    for (std::size_t i = written; i < size; ++i) region.data()[i] = static_cast<char>(pattern(i));
    written = size;
  }
  // Grown from nothing, it is as long as asked, to the whole page.
  MappedRegion grown;
  grown.grow(5000);
  EXPECT_GE(grown.size(), 5000u);
  EXPECT_LT(grown.size(), 5000u + 65536u);
}

}  // namespace
}  // namespace vireton::repo::detail
