// How many processes and threads a job may hold at once
// (Command::max_tasks): a program that forks without end is refused past
// the bound, in a world of its own, confined without one, and plain; what
// it started ends with the run, and whatever held it goes too.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_probe.h"
#include "support/temp_dir.h"
#include "vireton/base/fs.h"
#include "vireton/base/isolation.h"
#include "vireton/base/landlock.h"
#include "vireton/base/process.h"

namespace vireton::process {
namespace {

namespace fsys = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using vireton::testing::TempDir;

// Forks children that wait (holding none of the run's streams, which
// would keep the run going), up to 40 of them, and says how far it got.
constexpr const char* kForkWithoutEnd = R"py(import errno, os, signal, sys

sys.stdout.flush()
children = 0
try:
    while children < 40:
        if os.fork() == 0:
            null = os.open(os.devnull, os.O_RDONLY)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            signal.pause()
            os._exit(0)
        children += 1
    print("forked 40")
except OSError as e:
    print("refused after", children, errno.errorcode[e.errno])
)py";

// The cgroups this process made for its jobs that are still there, in
// every cgroup hierarchy mounted.
std::vector<std::string> own_job_cgroups() {
  const std::string prefix = fmt::format("vireton-{}-", ::getpid());
  std::vector<std::string> found;
  const std::string mounts = fs::read_whole_file("/proc/self/mountinfo", 1 << 20);
  for (std::size_t at = 0, end; (end = mounts.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = mounts.substr(at, end - at);
    if (line.find(" - cgroup") == std::string::npos) continue;
    std::vector<std::string> fields;
    for (std::size_t from = 0, space; fields.size() < 5; from = space + 1) {
      space = line.find(' ', from);
      fields.push_back(line.substr(from, space - from));
    }
    std::error_code ec;
    for (fsys::recursive_directory_iterator it(fields[4], ec), done; !ec && it != done;
         it.increment(ec)) {
      if (it->is_directory(ec) && it->path().filename().string().starts_with(prefix)) {
        found.push_back(it->path().string());
      }
    }
  }
  return found;
}

struct Way {
  const char* name;
  bool world;
  bool ruleset;
};

TEST(ProcessBound, AProgramThatForksWithoutEndIsRefusedPastItsBound) {
  const int abi = landlock::abi_version();
  if (task_bound(false) == TaskBound::none) {
    GTEST_SKIP() << "nothing can bound the tasks of root's jobs here";
  }
  for (const Way& way : {Way{"plain", false, false}, Way{"confined", false, true},
                         Way{"in a world of its own", true, false}}) {
    SCOPED_TRACE(way.name);
    if ((way.world || way.ruleset) && abi < 1) continue;
    TempDir place;
    Command command;
    command.program = "/usr/bin/python3";
    command.args = {"-I", "-c", kForkWithoutEnd};
    command.cwd = place.path();
    command.env = {{"PATH", "/usr/bin:/bin"}};
    command.timeout = std::chrono::seconds(60);
    UniqueFd rules;
    if (way.ruleset) {
      rules = landlock::write_ruleset({.folders = {place.path()}, .files = {}}, abi);
      command.landlock_ruleset = rules.get();
    }
    if (way.world) {
      command.world = std::make_shared<isolation::World>(isolation::World{
          .writable = {.folders = {place.path()}, .files = {}},
          .devices = {"/dev/null"},
          .landlock_abi = abi});
    }
    const Outcome free = run(command);
    EXPECT_FALSE(free.timed_out);
    EXPECT_EQ(free.exit_code, 0) << free.err;
    EXPECT_EQ(free.out, "forked 40\n");

    command.max_tasks = 16;
    const Outcome bounded = run(command);
    EXPECT_FALSE(bounded.timed_out);
    EXPECT_EQ(bounded.exit_code, 0) << bounded.err;
    // The program itself, and in a world its PID 1, count too. Under a
    // bound over all of the user's tasks, whatever else the user starts or
    // ends meanwhile moves the count, so only the refusal is certain.
    if (task_bound(way.world) == TaskBound::user) {
      EXPECT_THAT(bounded.out, ContainsRegex("^refused after [0-9]+ EAGAIN\n$"));
    } else {
      EXPECT_THAT(bounded.out, ContainsRegex("^refused after 1[0-5] EAGAIN\n$"));
    }
    EXPECT_TRUE(bounded.survivors.empty());
    const std::set<pid_t> left = vireton::testing::processes_in(place.path());
    EXPECT_TRUE(left.empty()) << left.size() << " processes outlived the run";
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
  }
  EXPECT_THAT(own_job_cgroups(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vireton::process
