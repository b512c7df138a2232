// Memory taken from the kernel keeps what was written to it while it grows,
// through the step at which it moves to huge-page-aligned room and past it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "vireton/repo/detail/mapped.h"

namespace vireton::repo::detail {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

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
  values.resize(600'000);  // past the move to huge-page room
  for (std::size_t i = 0; i < 10; ++i) ASSERT_EQ(values[i], ~std::uint64_t{0}) << i;
  std::size_t nonzero = 0;
  for (std::size_t i = 10; i < values.size(); ++i) nonzero += values[i] != 0;
  EXPECT_EQ(nonzero, 0u);
}

// A region grown in steps either side of the move keeps its bytes, and
// room asked for as huge pages starts on a huge page and covers whole ones.
TEST(MappedRegionTest, GrowKeepsBytesAndHugeRoomIsAligned) {
  MappedRegion region(100);
  std::size_t written = 0;
  for (const std::size_t size :
       {std::size_t{4096}, kHugePage / 2 - 1, kHugePage / 2, kHugePage + 5, 3 * kHugePage}) {
    SCOPED_TRACE(size);
    region.grow(size);
    ASSERT_GE(region.size(), size);
    for (std::size_t i = 0; i < written; ++i) {
      ASSERT_EQ(static_cast<unsigned char>(region.data()[i]), pattern(i) & 0xFFu) << i;
    }
    for (std::size_t i = written; i < size; ++i) region.data()[i] = static_cast<char>(pattern(i));
    written = size;
  }
  const MappedRegion huge(kHugePage + 1, true);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(huge.data()) % kHugePage, 0u);
  EXPECT_EQ(huge.size(), 2 * kHugePage);
  // Grown from nothing past the move, it lies as if it had moved there.
  MappedRegion grown;
  grown.grow(kHugePage + 1);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(grown.data()) % kHugePage, 0u);
  EXPECT_EQ(grown.size(), 2 * kHugePage);
}

}  // namespace
}  // namespace vireton::repo::detail
