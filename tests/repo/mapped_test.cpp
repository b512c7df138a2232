// Memory taken from the kernel keeps what was written to it while it grows
// and moves; room asked for on huge pages lies where they can back it and is
// advised to take them, and only that room.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "support/huge_pages.h"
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

constexpr std::size_t kHugePage = std::size_t{2} << 20;

using vireton::testing::advised_huge;

bool system_has_huge_pages() {
  return std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled");
}

// Room from half a huge page on, given their size, starts on a huge page,
// covers whole ones and is advised to take them; smaller room, or room not
// given their size, is as long as asked, to the whole page, and not
// advised. A text arena given their size puts its texts there.
TEST(MappedRegionTest, HugeRoomOnlyWhereAsked) {
  struct Case {
    std::size_t bytes;
    std::size_t huge_pages;
    bool huge;
  };
  for (const Case& c : {Case{kHugePage + 1, kHugePage, true}, Case{kHugePage / 2, kHugePage, true},
                        Case{kHugePage / 2 - 1, kHugePage, false},
                        Case{kHugePage + 1, 0, false}}) {
    SCOPED_TRACE(c.bytes);
    SCOPED_TRACE(c.huge_pages);
    MappedRegion region(c.bytes, c.huge_pages);
    if (c.huge) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(region.data()) % kHugePage, 0u);
      EXPECT_EQ(region.size() % kHugePage, 0u);
      EXPECT_GE(region.size(), c.bytes);
      EXPECT_LT(region.size(), c.bytes + kHugePage);
    } else {
      EXPECT_GE(region.size(), c.bytes);
      EXPECT_LT(region.size(), c.bytes + 65536);
    }
    // Every byte is there to write and read back.
    std::memset(region.data(), 0x5a, region.size());
    EXPECT_EQ(region.data()[region.size() - 1], 0x5a);
    if (system_has_huge_pages()) {
      EXPECT_EQ(advised_huge(region.data()), c.huge);
      EXPECT_EQ(advised_huge(region.data() + region.size() - 1), c.huge);
    }
  }
  if (!system_has_huge_pages()) return;
  for (const std::size_t huge_pages : {std::size_t{0}, kHugePage}) {
    SCOPED_TRACE(huge_pages);
    TextArena arena(huge_pages);
    for (int i = 0; i < 3; ++i) {
      char* text = arena.allocate(3 << 20);  // a page of the arena each
      std::memset(text, 'x', 3 << 20);
      EXPECT_EQ(advised_huge(text), huge_pages != 0);
    }
  }
}

}  // namespace
}  // namespace vireton::repo::detail
