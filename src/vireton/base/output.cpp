#include "vireton/base/output.h"

#include <cerrno>

#include "vireton/base/fd.h"

namespace vireton {

std::mutex& stdout_lock() {
  static std::mutex lock;
  return lock;
}

void write_out(std::FILE* out, std::string_view text) {
  const std::lock_guard hold(stdout_lock());
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    throw os_error(errno != 0 ? errno : EIO, "writing standard output");
  }
}

}  // namespace vireton
