// Memory taken from the kernel keeps what was written to it while it grows
// and moves, with ordinary pages and where the memory policy asks for huge
// ones; and what asks for huge pages lies where they can back it and is
// advised to take them, only then.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/huge_pages.h"
#include "vireton/base/memory.h"
#include "vireton/repo/detail/mapped.h"

namespace vireton::repo::detail {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::uint32_t pattern(std::size_t i) { return static_cast<std::uint32_t>(i * 2654435761u + 7); }

// The memory policy's huge pages for regions, for one test.
class RegionPages {
 public:
  explicit RegionPages(std::size_t bytes) : before_(region_huge_page_bytes()) {
    set_region_huge_pages(bytes);
  }
  ~RegionPages() { set_region_huge_pages(before_); }
  RegionPages(const RegionPages&) = delete;
  RegionPages& operator=(const RegionPages&) = delete;

 private:
  std::size_t before_;
};

using vireton::testing::advised_huge;

bool system_has_huge_pages() {
  return std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled");
}

class MappedPagesTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  RegionPages pages_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(OrdinaryAndHuge, MappedPagesTest, ::testing::Values(0, kHugePage));

// One value at a time, so that the array passes each of its growth steps
// (64 KiB, four times larger each time, onto huge pages from 1 MiB where
// the policy asks for them) with values in every page.
TEST_P(MappedPagesTest, ArrayKeepsEveryValueThroughEachGrowthStep) {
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
TEST_P(MappedPagesTest, ResizeZeroesWhatItAdds) {
  MappedArray<std::uint64_t> values;
  for (std::size_t i = 0; i < 1000; ++i) values.push_back(~std::uint64_t{0});
  values.resize(10);
  values.resize(600'000);  // past several growth steps, onto huge pages
  for (std::size_t i = 0; i < 10; ++i) ASSERT_EQ(values[i], ~std::uint64_t{0}) << i;
  std::size_t nonzero = 0;
  for (std::size_t i = 10; i < values.size(); ++i) nonzero += values[i] != 0;
  EXPECT_EQ(nonzero, 0u);
}

// A region grown in steps, from a part of a page to several mebibytes,
// either side of the move to huge pages, keeps its bytes.
TEST_P(MappedPagesTest, GrowKeepsBytes) {
  MappedRegion region(100);
  std::size_t written = 0;
  for (const std::size_t size : {std::size_t{4096}, kHugePage / 2 - 1, kHugePage / 2, kHugePage + 5,
                                 3 * kHugePage, 3 * kHugePage + 1}) {
    SCOPED_TRACE(size);
    region.grow(size);
    ASSERT_GE(region.size(), size);
    for (std::size_t i = 0; i < written; ++i) {
      ASSERT_EQ(static_cast<unsigned char>(region.data()[i]), pattern(i) & 0xFFu) << i;
    }
    for (std::size_t i = written; i < size; ++i) region.data()[i] = static_cast<char>(pattern(i));
    written = size;
  }
}

// With huge pages asked for, room that asks for them, or grows to half a
// huge page, starts on a huge page, covers whole ones and is advised to take
// them; without, it is as long as asked, to the whole page, and not advised.
TEST(MappedRegionTest, HugeRoomOnlyWhereThePolicyAsksForIt) {
  {
    const RegionPages pages(kHugePage);
    const MappedRegion huge(kHugePage + 1, true);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(huge.data()) % kHugePage, 0u);
    EXPECT_EQ(huge.size(), 2 * kHugePage);
    MappedRegion grown(100);
    grown.grow(kHugePage / 2 - 1);
    EXPECT_LT(grown.size(), kHugePage / 2 + 65536);
    grown.grow(kHugePage + 1);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(grown.data()) % kHugePage, 0u);
    EXPECT_EQ(grown.size(), 2 * kHugePage);
    grown.grow(3 * kHugePage);  // moved on from huge room
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(grown.data()) % kHugePage, 0u);
    EXPECT_EQ(grown.size(), 3 * kHugePage);
    const MappedRegion small(5000);  // not asking for huge pages
    EXPECT_LT(small.size(), 5000u + 65536u);
    if (system_has_huge_pages()) {
      EXPECT_EQ(advised_huge(huge.data()), true);
      EXPECT_EQ(advised_huge(grown.data() + grown.size() - 1), true);
      EXPECT_EQ(advised_huge(small.data()), false);
    }
  }
  const RegionPages none(0);
  const MappedRegion asked(kHugePage + 1, true);
  EXPECT_LT(asked.size(), kHugePage + 1 + 65536);
  MappedRegion grown;
  grown.grow(5000);
  EXPECT_GE(grown.size(), 5000u);
  EXPECT_LT(grown.size(), 5000u + 65536u);
  if (system_has_huge_pages()) {
    EXPECT_EQ(advised_huge(asked.data()), false);
  }
}

}  // namespace
}  // namespace vireton::repo::detail
