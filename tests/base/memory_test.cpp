// The memory policy: asking for freed memory to be handed back, or for a
// thread's heap to be prepared, does what the program chose, and nothing
// until it chose; regions are to take huge pages only once the program says
// of which size; and a heap so advised is.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/huge_pages.h"
#include "vireton/base/memory.h"

namespace vireton {
namespace {

int asked = 0;

TEST(MemoryRelease, DoesWhatWasChosenAndNothingOtherwise) {
  asked = 0;
  release_free_memory();  // nothing chosen: nothing happens
  set_memory_release([] { ++asked; });
  release_free_memory();
  release_free_memory();
  EXPECT_EQ(asked, 2);
  set_memory_release(nullptr);
  release_free_memory();
  EXPECT_EQ(asked, 2);
}

std::atomic<int> prepared{0};

// Asked for on every block a worker takes, the preparation runs once per
// thread.
TEST(HeapPreparation, OncePerThreadAsChosenAndNothingOtherwise) {
  prepared = 0;
  std::thread([] { prepare_thread_heap(); }).join();  // nothing chosen
  set_heap_preparation([] { ++prepared; });
  for (int t = 0; t < 3; ++t) {
    std::thread([] {
      for (int i = 0; i < 5; ++i) prepare_thread_heap();
    }).join();
  }
  set_heap_preparation(nullptr);
  std::thread([] { prepare_thread_heap(); }).join();
  EXPECT_EQ(prepared.load(), 3);
}

using vireton::testing::advised_huge;

// A new thread's heap is not advised until the thread asks; then what it
// allocates, first and once its heap has grown far, lies in advised room.
TEST(HeapHugePages, TheAskingThreadsHeapIsAdvisedWhereverItGrows) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
    GTEST_SKIP() << "no transparent huge pages here";
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's allocator replaces the C library's, which has the
  // per-thread heaps this advises.
  GTEST_SKIP() << "a sanitizer's allocator has no per-thread heaps";
#endif
  std::optional<bool> before, first, later;
  std::thread([&] {
    void* block = std::calloc(1, 64);
    before = advised_huge(block);
    advise_thread_heap_huge_pages();
    first = advised_huge(block);
    std::free(block);
    // Far beyond what the heap had made usable when it was advised.
    void* held = std::malloc(std::size_t{8} << 20);
    void* beyond = std::calloc(1, 4096);
    later = advised_huge(beyond);
    std::free(beyond);
    std::free(held);
  }).join();
  EXPECT_EQ(before, false);
  EXPECT_EQ(first, true);
  EXPECT_EQ(later, true);
}

TEST(RegionHugePages, NoneUntilChosen) {
  EXPECT_EQ(region_huge_page_bytes(), 0u);
  set_region_huge_pages(std::size_t{2} << 20);
  EXPECT_EQ(region_huge_page_bytes(), std::size_t{2} << 20);
  set_region_huge_pages(0);
  EXPECT_EQ(region_huge_page_bytes(), 0u);
}

}  // namespace
}  // namespace vireton
