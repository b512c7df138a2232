// Runs a program with its standard output, and with "both" its standard
// error too, on a pipe whose reader is already gone, as `program | head`
// leaves it once head has what it wants.
//
//   closed_pipe_driver out|both PROGRAM ARGS...

#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int fds[2];
  if (::pipe(fds) != 0) return 3;
  ::close(fds[0]);
  if (::dup2(fds[1], 1) < 0) return 3;
  if (std::strcmp(argv[1], "both") == 0 && ::dup2(fds[1], 2) < 0) return 3;
  if (fds[1] > 2) ::close(fds[1]);
  ::execv(argv[2], argv + 2);
  return 127;
}
