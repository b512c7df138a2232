#include "vireton/base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace vireton {
namespace {

// The work runs beside the caller and is done once what was returned goes;
// a failure in it reaches neither the caller nor the thread's end, which
// would end the process.
TEST(RunBeside, RunsTheWorkJoinsItAndDropsWhatItThrows) {
  std::atomic<int> ran{0};
  {
    std::jthread beside = run_beside([&] { ++ran; });
    std::jthread failing = run_beside([&] {
      ++ran;
      throw std::runtime_error("met again later");
    });
  }
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace vireton
