/*
 * Supplies a script that leaves two processes running, a helper that finds and holds them, and a
 * separate search of the kernel's key list. The script and hold_left_behind() meet only through
 * files in the script's folder: "pids" brings the process numbers out, geometry.py shows that the
 * writer runs, and "go", which the caller creates afterwards, lets the script end.
 */
#include "support/left_behind.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include <fmt/core.h>

#include <gtest/gtest.h>

#include "support/child_probe.h"
#include "support/other_user.h"
#include "support/wait.h"
#include "vireton/base/process.h"

namespace vireton::testing {

// The rename makes "pids" appear with both numbers already in it, so a reader that sees the file
// never reads half of it.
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
    // Keeps the folder, so that the caller can still write "go" there, but drops both pids even if
    // one was found.
    return LeftBehind{.folder = left.folder};
  }
  EXPECT_TRUE(holder.hold(left.middle)) << "tracing refused: " << std::strerror(errno);
  EXPECT_TRUE(eventually([&] {
    std::error_code ignored;
    return std::filesystem::exists(left.folder / "geometry.py", ignored);
  })) << "the writer never wrote";
  return left;
}

std::vector<std::string> keys_holding(std::string_view marker, uid_t uid, bool remove) {
  process::Command command;
  command.program = "/usr/bin/python3";
  // The marker is matched against the whole line, whose first field is the key's serial number in
  // hexadecimal, hence the base 16.
  command.args = {"-I", "-c",
                  fmt::format(R"py(import ctypes, sys
libc = ctypes.CDLL(None)
with open("/proc/keys") as keys:
    for line in keys:
        if sys.argv[1] in line:
            print(line, end="")
            if len(sys.argv) > 2:
                libc.syscall({}, 21, int(line.split()[0], 16))  # KEYCTL_INVALIDATE
)py",
                              SYS_keyctl),
                  std::string(marker)};
  if (remove) command.args.emplace_back("remove");
  command.cwd = "/";
  command.env = {{"PATH", "/usr/bin:/bin"}};
  // run_as() puts setpriv and a shell in front of the program and its arguments, so both must be
  // complete by now.
  if (uid != ::geteuid()) command = run_as(std::move(command), uid);
  command.timeout = std::chrono::seconds(60);
  const process::Outcome out = process::run(command);
  EXPECT_EQ(out.exit_code, 0) << "reading /proc/keys: " << out.err;
  std::vector<std::string> lines;
  // For "ab\nc\n" the line feeds are found at 2 and 4, giving "ab" and "c"; the search from 5
  // finds none and ends the loop.
  for (std::size_t at = 0, end; (end = out.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(out.out.substr(at, end - at));
  }
  return lines;
}

}  // namespace vireton::testing
