// Runs a program with one of its standard streams closed, as `program >&-`
// (or `<&-`, `2>&-`) starts it, or with it on the null device, as
// `program >/dev/null` does.
//
//   standard_stream_driver closed|null 0|1|2 PROGRAM ARGS...

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const bool closed = std::strcmp(argv[1], "closed") == 0;
  if (!closed && std::strcmp(argv[1], "null") != 0) return 2;
  const int fd = std::atoi(argv[2]);
  if (fd < 0 || fd > 2) return 2;
  if (closed) {
    ::close(fd);
  } else {
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null < 0 || ::dup2(null, fd) < 0) return 3;
    if (null != fd) ::close(null);
  }
  ::execv(argv[3], argv + 3);
  return 127;
}
