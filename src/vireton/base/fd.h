#pragma once
// Owned file descriptors and the few raw-descriptor helpers everything else
// builds on: EINTR-safe reads and writes, errors that carry the errno text,
// and a guard that turns SIGPIPE into a plain EPIPE for the calling thread.

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "vireton/base/error.h"

namespace vireton {

// Move-only owner of one descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (errors ignored: the descriptor is gone
  // either way on Linux) and takes `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// strerror text for an errno value ("No such file or directory").
std::string errno_text(int err);

// The typed cause of a failed system call: find<OsError>() tells callers
// which errno it was; its display text is the errno text.
class OsError : public ErrorPayload {
 public:
  explicit OsError(int code) : code_(code) {}
  int code() const { return code_; }
  std::string display() const override;

 private:
  int code_;
};

// An Error whose message is `what` and whose cause is the errno text, e.g.
// "reading /x" caused by "No such file or directory".
Error os_error(int err, std::string what);

// read(2) retried on EINTR; returns what read returns (-1 with errno set).
ssize_t read_retry(int fd, void* buf, size_t n);

// Writes every byte, retrying on EINTR and short writes. Throws an OsError
// (under `what`) on failure; a non-blocking descriptor that would block is
// a failure too.
void write_all(int fd, std::string_view bytes, std::string_view what = "writing");

// Makes a descriptor non-blocking or blocking again.
void set_nonblocking(int fd, bool on);

// While alive, SIGPIPE is blocked on the calling thread, so a write to a
// pipe whose reader has gone fails with EPIPE instead of killing the whole
// program. On destruction a SIGPIPE raised meanwhile is discarded and the
// old mask restored. Use it around writes to children's pipes unless the
// program ignores SIGPIPE altogether.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock();
  ~ScopedSigpipeBlock();
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t old_mask_;
  bool was_pending_ = false;
};

}  // namespace vireton
