/*
 * Hands out permits by ticket number: each acquire() draws the next one and sleeps until it is
 * being served and a permit is free. Every field is guarded by mu_.
 */
#include "vireton/engine/semaphore.h"

#include "vireton/base/error.h"

namespace vireton::engine {

FairSemaphore::FairSemaphore(std::uint64_t permits) : permits_(permits) {
  if (permits > kMaxPermits) {
    throw Error::format("{} concurrency permits are more than the {} supported",
                        permits, kMaxPermits);
  }
}

bool FairSemaphore::acquire() {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] {
    return closed_ || (ticket == serving_ && permits_ > 0);
  });
  if (closed_) return false;
  --permits_;
  ++serving_;
  // The next ticket may be able to go at once when permits remain.
  lock.unlock();
  cv_.notify_all();
  return true;
}

void FairSemaphore::release() {
  {
    std::lock_guard lock(mu_);
    ++permits_;
  }
  // All sleepers share one condition variable and only one ticket can proceed, so waking a single
  // thread might pick the wrong one.
  cv_.notify_all();
}

void FairSemaphore::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool FairSemaphore::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::uint64_t FairSemaphore::available() const {
  std::lock_guard lock(mu_);
  return permits_;
}

std::uint64_t FairSemaphore::waiting() const {
  std::lock_guard lock(mu_);
  // Closing strands the tickets still unserved, hence the explicit 0.
  return closed_ ? 0 : next_ticket_ - serving_;
}

}  // namespace vireton::engine
