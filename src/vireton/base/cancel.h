#pragma once
// A one-way cancellation flag shared between whoever asks for a stop and the
// work that honours it. Blocking work can wait on it with wait_for, or add
// wake_fd() to a poll set: the descriptor turns readable on cancel().

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "vireton/base/fd.h"

namespace vireton {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Idempotent and thread-safe; wakes every waiter.
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Waits until cancelled or `timeout` passes; true when cancelled.
  bool wait_for(std::chrono::milliseconds timeout) const;

  // An eventfd that is readable once the token is cancelled (it stays
  // readable; never read from it). Made on first use; throws if the system
  // cannot make one. The token keeps ownership.
  int wake_fd() const;

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable UniqueFd wake_;
};

}  // namespace vireton
