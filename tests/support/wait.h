#pragma once
// Waiting in tests. A test waits only for another thread or process to
// reach a point it is sure to reach, so running out of time is a fault:
// the caller fails with a message saying what never happened, instead of
// the test hanging until CTest stops it.

#include <algorithm>
#include <chrono>
#include <thread>

namespace vireton::testing {

// Long enough for a loaded machine under a sanitizer.
inline constexpr std::chrono::seconds kWaitLimit{60};

// Polls `done` until it holds (true) or `limit` has passed (false). The
// pause between polls grows from 50 us to 10 ms: a wait of seconds spent
// polling flat out would hold a core that the awaited process, and the
// tests beside it, need.
template <typename F>
[[nodiscard]] bool eventually(F&& done, std::chrono::milliseconds limit = kWaitLimit) {
  constexpr std::chrono::microseconds kLongestPause{10'000};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::microseconds pause{50};
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
  return true;
}

}  // namespace vireton::testing
