/*
 * Keeps a wall time and a steady time that change only through calls, each read and written under
 * the clock's mutex. A sleeper turns a requested sleep into a step of the clock it was given, so
 * code that waits returns at once.
 */
#include "support/fake_clock.h"

#include <stdexcept>

namespace vireton::testing {

namespace {
// 2024-01-01T00:00:00Z.
constexpr std::chrono::seconds kDefaultStart{1704067200};
}  // namespace

FakeClock::FakeClock() : FakeClock(std::chrono::system_clock::time_point(kDefaultStart)) {}

// Steady time starts an hour after its epoch, so a test can subtract up to an hour without going
// below zero.
FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : wall_(start), steady_(std::chrono::hours(1)) {}

std::chrono::system_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::monotonic() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("FakeClock cannot go back in steady time");
  }
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

void FakeClock::set_now(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

void FakeSleeper::sleep_for(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
  }
  // The sleeper's own lock is released by now, so the two mutexes are never held together.
  // Negative durations stay out of advance, which would throw.
  if (d > std::chrono::nanoseconds::zero()) clock_.advance(d);
}

std::vector<std::chrono::nanoseconds> FakeSleeper::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace vireton::testing
