// An object outside the child halves that forks: what its child runs is
// not read.
#include <unistd.h>

namespace vireton::process {

int start_keeper() noexcept { return ::fork(); }

}  // namespace vireton::process
