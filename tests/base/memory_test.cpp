// The program's memory policy: a heap keeps what its thread frees until
// the policy's hand-back gives it to the system; a thread that asks has its
// heap advised to take huge pages, wherever it grows, and an empty policy
// advises nothing.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/huge_pages.h"
#include "vireton/base/memory.h"

namespace vireton {
namespace {

long resident_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

bool glibc_allocator() {
#if !defined(__GLIBC__) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return true;
#endif
}

TEST(IndexMemoryPolicy, FreedRoomStaysUntilHandedBack) {
  if (!glibc_allocator()) GTEST_SKIP() << "only the C library's own allocator has this policy";
  if (resident_kb() < 0) GTEST_SKIP() << "no resident size here";
  const MemoryPolicy policy = adopt_index_memory_policy();
  long freed = 0;
  long handed_back = 0;
  // 40 MiB in small blocks, freed into the top of the thread's heap:
  // less than the 64 MiB a heap keeps before it gives room back itself.
  std::thread([&] {
    std::vector<void*> blocks;
    for (int i = 0; i < 10240; ++i) {
      void* block = std::malloc(4000);
      std::memset(block, 1, 4000);
      blocks.push_back(block);
    }
    const long held = resident_kb();
    for (void* block : blocks) std::free(block);
    freed = held - resident_kb();
    const long before = resident_kb();
    policy.release();
    handed_back = before - resident_kb();
  }).join();
  EXPECT_LT(freed, 8 * 1024);
  EXPECT_GT(handed_back, 20 * 1024);
}

using vireton::testing::advised_huge;

// A thread's heap is not advised until the thread asks; then what it
// allocates lies in advised room, first and once its heap has grown far,
// whichever heap the thread was given.
TEST(IndexMemoryPolicy, AThreadThatAsksHasItsHeapAdvisedWhereverItGrows) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
    GTEST_SKIP() << "no transparent huge pages here";
  }
  if (!glibc_allocator()) GTEST_SKIP() << "only the C library's own allocator has these heaps";
  const MemoryPolicy none;
  const MemoryPolicy policy = adopt_index_memory_policy();
  ASSERT_NE(policy.prepare_heap, nullptr);
  EXPECT_EQ(policy.region_huge_pages, std::size_t{2} << 20);
  struct Seen {
    std::optional<bool> unasked, first, later;
  };
  // `grown` beyond what the heap made usable when it was advised, in
  // blocks the heap itself holds.
  const auto allocate_and_ask = [&](std::size_t grown) {
    Seen seen;
    none.prepare();
    // A fresh block of room no test advised before: far into the heap.
    void* held = std::malloc(std::size_t{20} << 20);
    void* block = std::calloc(1, 64);
    seen.unasked = advised_huge(block);
    policy.prepare();
    seen.first = advised_huge(block);
    std::free(block);
    std::vector<void*> more;
    for (std::size_t taken = 0; taken < grown; taken += std::size_t{16} << 20) {
      more.push_back(std::malloc(std::size_t{16} << 20));
    }
    policy.prepare();
    // The end of the last block taken: the heap's far end.
    seen.later = advised_huge(static_cast<char*>(more.back()) + (std::size_t{16} << 20) - 1);
    for (void* m : more) std::free(m);
    std::free(held);
    return seen;
  };
  // This thread's heap, the program's first, grows at the program break,
  // into room that was not there to advise before.
  const Seen own = allocate_and_ask(std::size_t{96} << 20);
  EXPECT_EQ(own.unasked, false);
  EXPECT_EQ(own.first, true);
  EXPECT_EQ(own.later, true);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    Seen other;
    // Another thread's grows within the room it reserved at first.
    std::thread([&] { other = allocate_and_ask(std::size_t{16} << 20); }).join();
    EXPECT_EQ(other.first, true);
    EXPECT_EQ(other.later, true);
    if (round == 0) {
      EXPECT_EQ(other.unasked, false);
    }
  }
}

}  // namespace
}  // namespace vireton
