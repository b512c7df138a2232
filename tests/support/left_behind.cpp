#include "support/left_behind.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "support/child_probe.h"
#include "support/wait.h"

namespace vireton::testing {

const std::string_view kLeftBehindScript = R"py(import os, signal, time

if os.fork() == 0:
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    writer = os.fork()
    if writer == 0:
        os.setsid()
        while True:
            with open("geometry.py", "a") as f:
                f.write("# still here\n")
            time.sleep(0.001)
    with open("pids.tmp", "w") as f:
        f.write(f"{os.getpid()} {writer}")
    os.rename("pids.tmp", "pids")
    while True:
        signal.pause()
while not os.path.exists("go"):
    time.sleep(0.001)
)py";

LeftBehind hold_left_behind(ExitHolder& holder,
                            const std::function<std::filesystem::path()>& where) {
  LeftBehind left;
  const bool named = eventually([&] {
    left.folder = where();
    std::error_code ignored;
    return !left.folder.empty() && std::filesystem::exists(left.folder / "pids", ignored);
  });
  if (!named) {
    ADD_FAILURE() << "the script never named its processes";
    return {};
  }
  // As the script's PID namespace numbers them (a world of its own's, say).
  pid_t middle = -1;
  pid_t writer = -1;
  std::ifstream(left.folder / "pids") >> middle >> writer;
  left.middle = outer_pid(middle, left.folder);
  left.writer = outer_pid(writer, left.folder);
  if (left.middle <= 0 || left.writer <= 0) {
    ADD_FAILURE() << "the script's processes are out of sight";
    return LeftBehind{.folder = left.folder};
  }
  EXPECT_TRUE(holder.hold(left.middle)) << "tracing refused: " << std::strerror(errno);
  EXPECT_TRUE(eventually([&] {
    std::error_code ignored;
    return std::filesystem::exists(left.folder / "geometry.py", ignored);
  })) << "the writer never wrote";
  return left;
}

}  // namespace vireton::testing
