#pragma once
// Waiting in tests. A test waits only for another thread or process to
// reach a point it is sure to reach, so running out of time is a fault:
// the caller fails with a message saying what never happened, instead of
// the test hanging until CTest stops it.

#include <chrono>
#include <thread>

namespace vireton::testing {

// Long enough for a loaded machine under a sanitizer.
inline constexpr std::chrono::seconds kWaitLimit{60};

// Polls `done` until it holds (true) or `limit` has passed (false).
template <typename F>
[[nodiscard]] bool eventually(F&& done, std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace vireton::testing
