/*
 * Serialises writes to standard output behind one process-wide lock, checks without waiting
 * whether its reader has left, and fills closed standard descriptors.
 */
#include "vireton/base/output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "vireton/base/fd.h"

namespace vireton {

std::mutex& stdout_lock() {
  static std::mutex lock;
  return lock;
}

void write_out(std::FILE* out, std::string_view text) {
  const std::lock_guard hold(stdout_lock());
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    // EIO stands in when the failed call left errno at 0.
    throw os_error(errno != 0 ? errno : EIO, "writing standard output");
  }
}

static_assert(kClosedPipeStatus == 128 + SIGPIPE);

bool output_reader_gone() {
  pollfd out{.fd = STDOUT_FILENO, .events = POLLOUT, .revents = 0};
  // The zero timeout keeps this from blocking; POLLOUT alone means not gone.
  return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

void hold_closed_standard_streams() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, which is `fd` as the lower ones are open.
    int held = ::open("/dev/null", O_RDONLY);
    if (held < 0) {
      int ends[2];
      if (::pipe(ends) != 0) continue;
      ::close(ends[1]);
      held = ends[0];
    }
    // Differs only if a lower number stayed closed: had both calls failed for 0, opening for 1
    // could yield 0, which is moved to 1.
    if (held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

}  // namespace vireton
