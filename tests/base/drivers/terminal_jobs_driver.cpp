// A stand-in for the program on a terminal: it makes the terminal TTY its
// controlling terminal and standard input (started like every child of the
// tests, it leads a session without one), then starts PROBE "session" as a
// run, as a Child and attached, and prints what each said.
//
//   terminal_jobs_driver TTY PROBE

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/process.h"

namespace {

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = vireton::read_retry(fd, buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vireton;
  if (argc != 3) return 2;
  // Opened by a session leader without a terminal, the first terminal
  // becomes its controlling one.
  const int tty = ::open(argv[1], O_RDWR);
  if (tty < 0 || ::dup2(tty, 0) < 0) return 3;
  const int own = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (own < 0) return 4;
  ::close(own);
  try {
    process::Command command;
    command.program = argv[2];
    command.args = {"session"};
    process::Command run_command = command;
    run_command.timeout = std::chrono::seconds(60);
    write_all(1, process::run(run_command).out);
    process::Child child = process::Child::spawn(command);
    write_all(1, read_all(child.take_stdout().get()));
    child.wait();
    process::run_attached(command);
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.alternate().c_str());
    return 5;
  }
  return 0;
}
