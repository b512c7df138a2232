// The one object allowed to start processes, in every way.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

int start() { return fork(); }
long start_raw() { return syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0); }
