// A room object that starts a program on a terminal of its own behind
// base/process's back.
#include <pty.h>
#include <unistd.h>

int start_on_a_terminal(int* terminal) {
  const pid_t child = forkpty(terminal, nullptr, nullptr, nullptr);
  if (child == 0) _exit(0);
  return child;
}
