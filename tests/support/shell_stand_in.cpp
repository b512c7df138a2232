// Stands in for a user's shell, for tests of what a program does when a
// user starts it: started through base/process like every child of the
// tests, it starts the program the way a shell does, its standard output
// and error into a log file, and reaps whatever is orphaned to it, as init
// would (so nothing it reaps stays running for want of a parent).
//
//   vireton_shell_stand_in [--terminal TTY] LOG PROGRAM ARGS...
//
// With --terminal the program runs in a session of its own whose
// controlling terminal, and standard input, is TTY, as from a shell in a
// terminal; otherwise it reads /dev/null. Prints "started PID" once the
// program has been started and "ended STATUS" (its raw wait status) once
// it has ended, then reaps until its own standard input ends.

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void start(const char* terminal, const char* log, char** argv) {
  int in = -1;
  if (terminal != nullptr) {
    // Opened by a session leader without a terminal, the first terminal
    // becomes its controlling one.
    if (::setsid() < 0) ::_exit(126);
    in = ::open(terminal, O_RDWR);
  } else {
    in = ::open("/dev/null", O_RDONLY);
  }
  const int out = ::open(log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
    ::_exit(126);
  }
  if (in > 2) ::close(in);
  if (out > 2) ::close(out);
  ::execv(argv[0], argv);
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  int at = 1;
  const char* terminal = nullptr;
  if (at + 1 < argc && std::strcmp(argv[at], "--terminal") == 0) {
    terminal = argv[at + 1];
    at += 2;
  }
  if (argc - at < 2) {
    std::fputs("usage: vireton_shell_stand_in [--terminal TTY] LOG PROGRAM ARGS...\n", stderr);
    return 2;
  }
  // Orphans of the program come here, as to init.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t program = ::fork();
  if (program < 0) return 3;
  if (program == 0) start(terminal, argv[at], argv + at + 1);
  say("started " + std::to_string(program));
  bool ended = false;
  for (;;) {
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(-1, &status, WNOHANG);
      if (got <= 0) break;
      if (got == program) {
        say("ended " + std::to_string(status));
        ended = true;
      }
    }
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 20) > 0) {
      char byte;
      const ssize_t got = ::read(0, &byte, 1);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
  }
  return ended ? 0 : 1;
}
