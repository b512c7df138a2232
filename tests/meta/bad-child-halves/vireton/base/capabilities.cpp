// A function of another file that a child half calls, into which an
// allocation was planted.
#include <cstdlib>

namespace vireton::capabilities {

int drop_all() noexcept { return std::malloc(1) == nullptr ? -1 : 0; }

}  // namespace vireton::capabilities
