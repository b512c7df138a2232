/*
 * Wraps raw descriptor calls so that interrupted ones are repeated and failures become an Error
 * holding the errno as an OsError. Callers read errno right after the failing call, before
 * anything else can change it. The signal guard works in a pair: the constructor records the state
 * of SIGPIPE and the destructor uses that record to clean up.
 */
#include "vireton/base/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>

namespace vireton {

void UniqueFd::reset(int fd) {
  // Resetting to the descriptor already held must not close it.
  if (fd_ >= 0 && fd_ != fd) {
    // Linux releases the descriptor even when close reports EINTR, so a
    // retry could close a descriptor another thread just opened.
    ::close(fd_);
  }
  fd_ = fd;
}

std::string errno_text(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, possibly not in buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text;
}

std::string OsError::display() const { return errno_text(code_); }

Error os_error(int err, std::string what) {
  return Error(std::make_shared<OsError>(err)).context(std::move(what));
}

ssize_t read_retry(int fd, void* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

void write_all(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, std::string(what));
    }
    bytes.remove_prefix(static_cast<size_t>(put));
  }
}

void set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) throw os_error(errno, "reading descriptor flags");
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) {
    throw os_error(errno, "setting descriptor flags");
  }
}

ScopedSigpipeBlock::ScopedSigpipeBlock() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask_);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE pending from before the guard is not its own to discard, so the destructor leaves
  // that one alone.
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

ScopedSigpipeBlock::~ScopedSigpipeBlock() {
  if (!was_pending_) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec zero{};
      // The zero timeout takes the pending signal without waiting. This has to come before the
      // mask is restored, or unblocking would deliver the signal.
      while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace vireton
