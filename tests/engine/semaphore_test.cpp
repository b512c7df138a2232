#include "vireton/engine/semaphore.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/wait.h"
#include "vireton/base/error.h"

namespace vireton::engine {
namespace {

// The tests only wait for other threads to reach a blocking point, never
// for time to pass. A thread left running when a wait fails ends the
// program, after the failure is printed.
using vireton::testing::eventually;

TEST(FairSemaphore, ServesWaitersInArrivalOrder) {
  FairSemaphore sem(2);
  ASSERT_TRUE(sem.acquire());
  ASSERT_TRUE(sem.acquire());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      ASSERT_TRUE(sem.acquire());
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      sem.release();
    });
    // The next thread starts only once this one is queued.
    ASSERT_TRUE(eventually([&] { return sem.waiting() == static_cast<unsigned>(i + 1); }))
        << "waiter " << i << " never queued";
  }
  // One permit goes round: each waiter records, then hands it on.
  sem.release();
  for (auto& t : threads) t.join();
  std::vector<int> expected;
  for (int i = 0; i < 16; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(sem.available(), 1U);
}

TEST(FairSemaphore, CloseFailsWaitersAndLaterCalls) {
  FairSemaphore sem(1);
  FairSemaphore::Permit held;
  ASSERT_TRUE(sem.acquire());
  held = FairSemaphore::Permit(sem);
  bool waiter_result = true;
  std::thread waiter([&] { waiter_result = sem.acquire(); });
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; })) << "the waiter never queued";
  sem.close();
  waiter.join();
  EXPECT_FALSE(waiter_result);
  EXPECT_FALSE(sem.acquire());
  held.reset();  // a permit held before closing is still given back
  EXPECT_EQ(sem.available(), 1U);
  EXPECT_FALSE(sem.acquire());
}

TEST(FairSemaphore, RefusesMorePermitsThanItCanHold) {
  EXPECT_NO_THROW(FairSemaphore{FairSemaphore::kMaxPermits});
  EXPECT_THROW(FairSemaphore{FairSemaphore::kMaxPermits + 1}, Error);
}

}  // namespace
}  // namespace vireton::engine
