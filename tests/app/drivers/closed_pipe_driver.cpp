// Runs a program with its standard output ("out"), its standard error
// ("err") or both ("both") on a pipe whose reader is already gone, as
// `program | head` leaves it once head has what it wants.
//
//   closed_pipe_driver out|err|both PROGRAM ARGS...

#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const bool out = std::strcmp(argv[1], "out") == 0 || std::strcmp(argv[1], "both") == 0;
  const bool err = std::strcmp(argv[1], "err") == 0 || std::strcmp(argv[1], "both") == 0;
  if (!out && !err) return 2;
  int fds[2];
  if (::pipe(fds) != 0) return 3;
  ::close(fds[0]);
  if (out && ::dup2(fds[1], 1) < 0) return 3;
  if (err && ::dup2(fds[1], 2) < 0) return 3;
  if (fds[1] > 2) ::close(fds[1]);
  ::execv(argv[2], argv + 2);
  return 127;
}
