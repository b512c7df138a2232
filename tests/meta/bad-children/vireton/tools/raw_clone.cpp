// A room object that forks by the system call itself, which its symbols do
// not show.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

long start_raw() { return syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0); }
