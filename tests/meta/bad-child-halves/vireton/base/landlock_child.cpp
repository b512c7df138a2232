// A child half into which an allocation was planted. What it calls
// otherwise is allowed: a system-call wrapper, another child half and a
// function of another file (whose own calls are read as well).
#include <unistd.h>

#include <cstddef>

namespace vireton::capabilities {
int drop_all() noexcept;
}  // namespace vireton::capabilities

namespace vireton::process {
int parent_of(int pid) noexcept;
}  // namespace vireton::process

namespace vireton::landlock {

char* restrict_self(int fd, std::size_t size) {
  if (::write(fd, "", 0) != 0 || capabilities::drop_all() != 0) return nullptr;
  if (process::parent_of(fd) < 0) return nullptr;
  return new char[size];
}

}  // namespace vireton::landlock
