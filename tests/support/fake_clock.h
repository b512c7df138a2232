#pragma once
// A clock that moves only when told, and a sleeper that advances it
// instead of blocking, for tests of timeouts, retries and time stamps.

#include <chrono>
#include <mutex>
#include <vector>

#include "vireton/base/time.h"

namespace vireton::testing {

class FakeClock final : public Clock {
 public:
  // Starts at 2024-01-01T00:00:00Z wall time.
  FakeClock();
  explicit FakeClock(std::chrono::system_clock::time_point start);

  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point monotonic() const override;

  // Moves wall and steady time forward together; a negative step throws
  // std::invalid_argument, since steady time never goes back.
  void advance(std::chrono::nanoseconds d);
  // Sets the wall time alone (as a system clock adjustment would).
  void set_now(std::chrono::system_clock::time_point t);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
};

class FakeSleeper final : public Sleeper {
 public:
  explicit FakeSleeper(FakeClock& clock) : clock_(clock) {}

  // Advances the clock by `d` (nothing for zero or negative) and records it.
  void sleep_for(std::chrono::nanoseconds d) override;
  // Every requested duration, in order, as given.
  std::vector<std::chrono::nanoseconds> sleeps() const;

 private:
  FakeClock& clock_;
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace vireton::testing
