// Memory taken from the kernel keeps what was written to it while it grows
// and moves; room asked for on huge pages lies where they can back it and is
// advised to take them, and only that room; room released after what is
// kept goes back to the system.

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
using vireton::testing::resident_pages;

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

// Released after its first bytes, a filled region keeps them, to the whole
// page, and has none of the rest in memory, not even where a huge page
// held both: that room reads as zeros, takes no huge page again, and can
// be written again. A text arena releases the rest of its last page.
TEST(MappedRegionTest, RoomReleasedAfterWhatIsKeptLeavesMemory) {
  constexpr std::size_t kPage = 4096;
  struct Case {
    std::size_t huge_pages;
    std::size_t kept;
    std::size_t kept_pages;  // in bytes
  };
  for (const Case& c : {Case{kHugePage, 5000, 2 * kPage}, Case{kHugePage, 0, 0},
                        Case{kHugePage, kHugePage + 1, kHugePage + kPage},
                        Case{0, 5000, 2 * kPage}}) {
    SCOPED_TRACE(c.huge_pages);
    SCOPED_TRACE(c.kept);
    MappedRegion region(2 * kHugePage, c.huge_pages);
    std::memset(region.data(), 0x5a, region.size());
    region.release_after(c.kept);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < c.kept_pages; ++i) changed += region.data()[i] != 0x5a;
    EXPECT_EQ(changed, 0u);
    char* const released = region.data() + c.kept_pages;
    const std::size_t released_bytes = region.size() - c.kept_pages;
    EXPECT_EQ(resident_pages(released, released_bytes), std::size_t{0});
    if (system_has_huge_pages()) {
      EXPECT_EQ(advised_huge(released), false);
      if (c.kept_pages != 0) {
        EXPECT_EQ(advised_huge(region.data()), c.huge_pages != 0);
      }
    }
    std::size_t nonzero = 0;
    for (std::size_t i = 0; i < released_bytes; ++i) nonzero += released[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    std::memset(released, 0x33, released_bytes);
    EXPECT_EQ(released[released_bytes - 1], 0x33);
  }
  // Kept whole, it keeps every page.
  MappedRegion whole(kHugePage, kHugePage);
  std::memset(whole.data(), 1, whole.size());
  whole.release_after(whole.size());
  EXPECT_EQ(resident_pages(whole.data(), whole.size()), whole.size() / kPage);

  TextArena arena(kHugePage);
  char* text = arena.allocate(100);
  std::memset(text, 'x', 100);
  // The rest of the page, which the first write took on a huge page.
  arena.release_unused();
  EXPECT_EQ(text[99], 'x');
  EXPECT_EQ(resident_pages(text + kPage, kHugePage - kPage), std::size_t{0});
  char* next = arena.allocate(kPage);
  std::memset(next, 'y', kPage);
  EXPECT_EQ(next[kPage - 1], 'y');
}

}  // namespace
}  // namespace vireton::repo::detail
