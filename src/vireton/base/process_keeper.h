#pragma once
// base/process's own: a job's keeper and the start of its program, which
// run in processes forked from this one (process.h says why). What runs
// there must be async-signal-safe: the process it was forked from has other
// threads, whose locks may be held by nobody who will ever release them.
//
// Every job has a keeper: a small process forked from this one that is the
// subreaper of the job and the parent of its program. Whatever the program
// leaves behind, in its group or in sessions of their own, comes to the
// keeper once its parent ends, not to this process (unless the keeper is
// killed: see the strays in process.cpp), so ending one job can never
// touch another. The keeper holds the program's zombie until it is told to
// end the job, which keeps the group id from being reused while it may
// still be signalled.
//
// Messages: keeper -> parent on the status pipe, the program's pid and
// then KeeperRecords: the program's status once it has ended, and when the
// job is over the survivors, if any, before the pipe closes. Parent ->
// keeper on the control socket, one byte each: a signal number passed on
// to the program's group, SIGKILL to end the whole job; the socket's end
// ends the whole job too.

#include <sys/resource.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace vireton::isolation {
struct Plan;
struct ViewPlan;
}  // namespace vireton::isolation

namespace vireton::process {

class JobCgroup;

// Everything the forked child needs, built before the fork: the child may
// not allocate. The strings live in one buffer, so moving this keeps the
// pointers valid.
struct Prepared {
  std::string program;
  std::vector<char> blob;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* path = nullptr;
  const char* cwd = nullptr;
  int landlock_ruleset = -1;
  std::shared_ptr<const isolation::Plan> world;
  // Made in the program's process before anything of the program runs.
  std::shared_ptr<const isolation::ViewPlan> view;
  // The job's own cgroups, into whose cgroup.procs (JobCgroup::procs) the
  // program's process (the world's PID 1, in a world) writes itself before
  // anything else; none: nothing.
  std::shared_ptr<const JobCgroup> cgroup;
  // When they do not hold its tasks and this is set, the RLIMIT_NPROC the
  // program starts with.
  rlim_t max_user_tasks = 0;
  // When set, the RLIMIT_NOFILE the program starts with, or a lower one it
  // has.
  rlim_t max_open_files = 0;
};

// What the program's process (or its keeper, for the fork) reports through
// the close-on-exec pipe when it cannot reach execve.
enum Stage : int {
  kStageExec = 1,
  kStageChdir,
  kStagePdeathsig,
  kStageStdio,
  kStageFork,
  kStageConfine,
  kStageSession,
  kStageWorld,
  kStageBound,
  kStageView
};
struct Report {
  int stage;
  int err;
};

struct KeeperRecord {
  enum Kind : int { exited = 1, signalled, survivor };
  int kind;
  int value;  // the exit code, the signal or the survivor's pid
  char command[16];  // a survivor's
};

// Forks a job's keeper, whose whole life runs here, in the child, with
// every signal blocked (the caller blocks them before, and the mask is
// inherited): it starts the program on `in`, `out` and `err`, reports on
// `report_fd` (a Report, when the start fails) and `status_fd`, obeys
// `control_fd`, and ends the job. Gives the keeper's pid, or -1 (errno
// set) when the fork failed.
pid_t fork_keeper(const Prepared& p, int in, int out, int err, int report_fd, int status_fd,
                  int control_fd);

}  // namespace vireton::process
