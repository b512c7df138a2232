// What a job may hold at once: processes and threads (Command::max_tasks),
// memory (max_memory) and open files (max_open_files). A program that
// forks, takes memory or opens files without end is stopped past the
// bound, in a world of its own, confined without one, and plain; what it
// started ends with the run, and the cgroups that held it go too, even
// those that what the run left held.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/child_probe.h"
#include "support/exit_holder.h"
#include "support/job_cgroups.h"
#include "support/temp_dir.h"
#include "support/wait.h"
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

// The cgroups this process made for its jobs that are still there.
std::vector<std::string> own_job_cgroups() {
  return ::vireton::testing::job_cgroups_of(::getpid());
}

struct Way {
  const char* name;
  bool world;
  bool ruleset;
};

constexpr Way kWays[] = {Way{"plain", false, false}, Way{"confined", false, true},
                         Way{"in a world of its own", true, false}};

// A command running `script` with Python in `place`, the way `way` says;
// `rules` keeps its ruleset.
Command python_in(const fsys::path& place, const char* script, const Way& way, int abi,
                  UniqueFd& rules) {
  Command command;
  command.program = "/usr/bin/python3";
  command.args = {"-I", "-c", script};
  command.cwd = place;
  command.env = {{"PATH", "/usr/bin:/bin"}};
  command.timeout = std::chrono::seconds(60);
  if (way.ruleset) {
    rules = landlock::write_ruleset({.folders = {place}, .files = {}}, abi);
    command.landlock_ruleset = rules.get();
  }
  if (way.world) {
    command.world = std::make_shared<isolation::World>(isolation::World{
        .writable = {.folders = {place}, .files = {}}, .devices = {"/dev/null"}, .landlock_abi = abi});
  }
  return command;
}

TEST(ProcessBound, AProgramThatForksWithoutEndIsRefusedPastItsBound) {
  const int abi = landlock::abi_version();
  if (task_bound(false) == TaskBound::none) {
    GTEST_SKIP() << "nothing can bound the tasks of root's jobs here";
  }
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    if ((way.world || way.ruleset) && abi < 1) continue;
    TempDir place;
    UniqueFd rules;
    Command command = python_in(place.path(), kForkWithoutEnd, way, abi, rules);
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

// Takes memory a MiB at a time, touching every page, up to the MiB its
// argument gives, and says so.
constexpr const char* kTakeMemory = R"py(import sys
held = [b"x" * (1 << 20) for _ in range(int(sys.argv[1]))]
print("took", len(held), "MiB")
)py";

// Past its bound the kernel ends a program that takes memory without end,
// and the outcome says so; below it the same program ends as usual.
TEST(ProcessBound, AProgramPastItsMemoryBoundIsEndedAndSaidSo) {
  const int abi = landlock::abi_version();
  if (!memory_bound()) GTEST_SKIP() << "nothing can bound a job's memory here";
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    if ((way.world || way.ruleset) && abi < 1) continue;
    TempDir place;
    UniqueFd rules;
    Command command = python_in(place.path(), kTakeMemory, way, abi, rules);
    command.max_memory = std::uint64_t{96} << 20;
    command.args.push_back("16");
    const Outcome below = run(command);
    EXPECT_EQ(below.exit_code, 0) << below.err;
    EXPECT_EQ(below.out, "took 16 MiB\n");
    EXPECT_FALSE(below.out_of_memory);

    command.args.back() = "192";
    const Outcome past = run(command);
    EXPECT_FALSE(past.timed_out);
    // A world's PID 1 ends as its program did.
    EXPECT_TRUE(past.signal == SIGKILL || past.exit_code == 128 + SIGKILL)
        << past.exit_code.value_or(-1) << " " << past.err;
    EXPECT_EQ(past.out, "");
    EXPECT_TRUE(past.out_of_memory);
  }
  EXPECT_THAT(own_job_cgroups(), ::testing::IsEmpty());
}

// Opens files until refused, then tries to raise its limit.
constexpr const char* kOpenWithoutEnd = R"py(import errno, os, resource
opened = 0
try:
    while opened < 100000:
        os.open(os.devnull, os.O_RDONLY)
        opened += 1
except OSError as e:
    print("refused past", opened, errno.errorcode[e.errno])
try:
    resource.setrlimit(resource.RLIMIT_NOFILE, (100000, 100000))
    print("raised")
except (OSError, ValueError):
    print("not raised")
)py";

// Each process of a job opens no more files than its bound, and a confined
// one cannot raise it (holding no capability; root's plain run may).
TEST(ProcessBound, EachProcessOpensNoMoreFilesThanItsBound) {
  const int abi = landlock::abi_version();
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    if ((way.world || way.ruleset) && abi < 1) continue;
    TempDir place;
    UniqueFd rules;
    Command command = python_in(place.path(), kOpenWithoutEnd, way, abi, rules);
    command.max_open_files = 64;
    const Outcome out = run(command);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    // The standard streams count as well.
    EXPECT_THAT(out.out, ContainsRegex("^refused past [4-6][0-9] EMFILE\n"));
    if (way.world || way.ruleset) {
      EXPECT_THAT(out.out, HasSubstr("\nnot raised\n"));
    }
  }
}

// What a job left that could not be ended keeps the job's cgroups while
// it lives; once it has ended they go (when the next job starts, if not
// before), and release_job_cgroups() takes them at once, moving it out.
TEST(ProcessBound, AJobsCgroupsGoOnceWhatItLeftEndsOrWhenReleased) {
  if (task_bound(false) != TaskBound::cgroup) GTEST_SKIP() << "no cgroup bounds jobs here";
  for (const bool released : {false, true}) {
    SCOPED_TRACE(released ? "released" : "ended");
    TempDir dir;
    // The program kills its keeper once the middle process is held: what
    // is left is then this process's to end, and it cannot.
    Command command;
    command.program = vireton::testing::probe_path();
    command.args = {"tree", dir.path().string(), "wait-file", (dir.path() / "go").string(),
                    "kill-parent", "sleep", "30000"};
    command.timeout = std::chrono::seconds(20);
    command.max_tasks = 64;
    vireton::testing::ExitHolder holder;
    std::optional<Outcome> outcome;
    std::thread runner([&] { outcome = run(command); });
    const bool named =
        vireton::testing::eventually([&] { return fsys::exists(dir.path() / "pids"); });
    pid_t middle = -1;
    if (named) std::istringstream(dir.read("pids")) >> middle;
    EXPECT_TRUE(named && holder.hold(middle)) << "the middle process was not held";
    dir.write("go", "");
    runner.join();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(outcome->survivors.empty()) << "nothing was left to hold the cgroup";
    EXPECT_THAT(own_job_cgroups(), ::testing::Not(::testing::IsEmpty()));
    if (released) {
      release_job_cgroups();
      EXPECT_THAT(own_job_cgroups(), ::testing::IsEmpty());
      EXPECT_THAT(fs::read_whole_file(fmt::format("/proc/{}/cgroup", middle), 1 << 16),
                  ::testing::Not(HasSubstr("/vireton-")));
    }
    // Released, the middle process ends, and the next job's run reaps it.
    holder.release();
    Command next = command;
    next.args = {"exit", "0"};
    EXPECT_EQ(run(next).exit_code, 0);
    EXPECT_THAT(own_job_cgroups(), ::testing::IsEmpty());
    EXPECT_TRUE(vireton::testing::eventually(
        [] { return vireton::testing::own_children().empty(); }));
  }
}

}  // namespace
}  // namespace vireton::process
