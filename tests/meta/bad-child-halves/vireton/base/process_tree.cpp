// A child half that the planted one calls.
#include <sys/syscall.h>
#include <unistd.h>

namespace vireton::process {

int parent_of(int pid) noexcept { return static_cast<int>(::syscall(SYS_getppid) + pid); }

}  // namespace vireton::process
