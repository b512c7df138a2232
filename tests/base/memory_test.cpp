// The memory policy: asking for freed memory to be handed back does what
// the program chose, and nothing until it chose.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vireton
