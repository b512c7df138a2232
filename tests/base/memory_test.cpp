// The program's memory policy: a heap keeps what its thread frees until
// the policy's hand-back gives it to the system.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

TEST(IndexMemoryPolicy, FreedRoomStaysUntilHandedBack) {
#if !defined(__GLIBC__) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr bool another_allocator = true;
#else
  constexpr bool another_allocator = false;
#endif
  if (another_allocator) {
    GTEST_SKIP() << "only the C library's own allocator has this policy";
  }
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

}  // namespace
}  // namespace vireton
