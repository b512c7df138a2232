/*
 * Cuts a descriptor's bytes into lines through one buffer: next() searches from pos_ for a line
 * feed and calls fill() when it finds none. fill() reports end, failure and cancellation alike as
 * false, and eof_, stopped_ and failure_ tell next() which it was. Whole lines already buffered
 * are still handed over after a cancel, because the token is looked at only when more bytes are
 * needed.
 */
#include "vireton/base/fd_lines.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "vireton/base/cancel.h"
#include "vireton/base/fd.h"
#include "vireton/base/utf8.h"

namespace vireton {

FdLines::FdLines(int fd, LineCaps caps) : fd_(fd), caps_(caps) {
  // A chunk of zero would make read return 0, which looks like the end of the input.
  caps_.chunk = std::max<std::size_t>(caps_.chunk, 1);
}

namespace {

// Waits until `fd` has something to read (its end and errors count) or
// `stop` is cancelled; false when stopped. -1 with errno when poll fails.
int wait_readable(int fd, const CancelToken& stop) {
  pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                   {.fd = stop.wake_fd(), .events = POLLIN, .revents = 0}};
  for (;;) {
    if (stop.cancelled()) return 0;
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    // Checked again after the wait, so a cancel wins when input arrives at the same time.
    if (stop.cancelled()) return 0;
    if (fds[0].revents != 0) return 1;
  }
}

}  // namespace

bool FdLines::fill(const CancelToken* stop) {
  if (eof_) return false;
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + caps_.chunk);
  ssize_t n = 0;
  for (;;) {
    if (stop != nullptr) {
      const int ready = wait_readable(fd_, *stop);
      if (ready == 0) {
        buffer_.resize(old);
        eof_ = true;
        stopped_ = true;
        return false;
      }
      if (ready < 0) {
        n = -1;
        break;
      }
    }
    n = read_retry(fd_, buffer_.data() + old, caps_.chunk);
    // The input seen by poll may be gone by now, so go back to waiting.
    if (n < 0 && stop != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    break;
  }
  if (n <= 0) {
    // Only noted here; next() throws it once the bytes read earlier have been handed over.
    if (n < 0) failure_ = errno;
    buffer_.resize(old);
    eof_ = true;
    return false;
  }
  buffer_.resize(old + static_cast<std::size_t>(n));
  return true;
}

FdLines::Status FdLines::checked(const std::string& line) {
  valid_bytes_ = utf8::valid_up_to(line);
  return valid_bytes_ == line.size() ? Status::line : Status::not_utf8;
}

FdLines::Status FdLines::next_or_end(std::string& line) {
  try {
    return next(line);
  } catch (const Error&) {
    return Status::end;
  }
}

FdLines::Status FdLines::next(std::string& line, const CancelToken* stop) {
  line.clear();
  if (stopped_) return Status::end;
  bool skipping = false;
  // Bytes of the current line already searched, counted from pos_ (fill
  // moves the buffer's contents).
  std::size_t scanned = 0;
  for (;;) {
    const std::size_t nl = buffer_.find('\n', pos_ + scanned);
    if (nl != std::string::npos) {
      const std::size_t length = nl + 1 - pos_;
      // The length counts the line feed: with max_line 4, "abc\n" passes and "abcd\n" is too long.
      // The kept head leaves the line feed out.
      if (skipping || length > caps_.max_line) {
        if (!skipping) line.assign(buffer_, pos_, std::min(caps_.keep_head, length - 1));
        pos_ = nl + 1;
        return Status::too_long;
      }
      line.assign(buffer_, pos_, length);
      pos_ = nl + 1;
      return checked(line);
    }
    if (skipping || buffer_.size() - pos_ > caps_.max_line) {
      // Keep only the head of a line past the cap; read on to its end
      // without holding the rest.
      if (!skipping) line.assign(buffer_, pos_, std::min(caps_.keep_head, buffer_.size() - pos_));
      skipping = true;
      buffer_.clear();
      pos_ = 0;
    }
    // These bytes hold no line feed, so the next search starts at the new ones.
    scanned = buffer_.size() - pos_;
    if (!fill(stop)) {
      if (stopped_) {
        line.clear();
        return Status::end;
      }
      // A pending failure stays in failure_ and is thrown by the following call.
      if (skipping) return Status::too_long;
      if (buffer_.size() > pos_) {
        line.assign(buffer_, pos_);
        pos_ = buffer_.size();
        return checked(line);
      }
      if (failure_ != 0) throw os_error(std::exchange(failure_, 0), std::string(caps_.reading));
      return Status::end;
    }
  }
}

}  // namespace vireton
