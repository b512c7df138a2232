/*
 * Sets the flag once and wakes waiters on both the condition variable and the eventfd, with one
 * mutex ordering cancellation against waiting and making the descriptor.
 */
#include "vireton/base/cancel.h"

#include <errno.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vireton {
namespace {

void signal_eventfd(int fd) {
  const uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

void CancelToken::cancel() {
  // Without the lock, a cancel could fall between a waiter's check and its sleep, or between
  // wake_fd's check and its storing of the descriptor.
  std::lock_guard lock(mutex_);
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  if (wake_) signal_eventfd(wake_.get());
  changed_.notify_all();
}

bool CancelToken::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return cancelled(); });
}

int CancelToken::wake_fd() const {
  std::lock_guard lock(mutex_);
  if (!wake_) {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) throw os_error(errno, "making a cancellation descriptor");
    // Cancelled before anyone asked for the descriptor: start readable.
    if (cancelled()) signal_eventfd(fd.get());
    wake_ = std::move(fd);
  }
  return wake_.get();
}

}  // namespace vireton
