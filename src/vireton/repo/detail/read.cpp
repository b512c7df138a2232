/*
 * Reads a whole regular file into a string through one descriptor, throwing on failure or once the
 * content proves longer than the caller's limit. The size from fstat only sets the first buffer;
 * the loop reads until end of file, so the bytes read decide the result.
 */
#include "vireton/repo/detail/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vireton/base/error.h"

namespace vireton::repo::detail {

namespace {

struct Fd {
  int fd;
  // Closes on every exit, the throws included; a failed open leaves -1, which is skipped.
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) {
    throw Error::format("cannot open {}: {}", path.string(), std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    throw Error::format("cannot read {}: {}", path.string(), std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    throw Error::format("{} is not a regular file", path.string());
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    throw Error::format("{} is larger than {} bytes", path.string(), max_bytes);
  }
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  for (;;) {
    // True at once for a reported size of 0, so such a file is still read.
    if (got == out.size()) {
      // The file may have grown since fstat; read on up to the cap.
      if (out.size() >= max_bytes) {
        // At exactly `max_bytes`, one more byte tells a file that fits from one too long.
        char probe;
        ssize_t n = ::read(f.fd, &probe, 1);
        if (n > 0) {
          throw Error::format("{} is larger than {} bytes", path.string(), max_bytes);
        }
        break;
      }
      // With 10 bytes read and a cap of 100, this grows to 100, not 65546.
      out.resize(std::min<std::uint64_t>(max_bytes, out.size() + 65536));
    }
    ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::format("cannot read {}: {}", path.string(), std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts off room that was added but never filled.
  out.resize(got);
  return out;
}

}  // namespace vireton::repo::detail
