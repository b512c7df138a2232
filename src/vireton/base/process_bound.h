#pragma once
// base/process's own: what holds a job's processes and threads to a number
// (Command::max_tasks), made here in this process before the fork; the
// job's program takes it on in process_keeper's stub.
//
// A cgroup of the pids controller bounds the job's tasks themselves,
// whoever runs it, but only where this process may make one (as root on a
// machine whose pids controller is mounted as its own hierarchy, or at the
// root of the unified one). RLIMIT_NPROC is the fallback: since Linux 5.14
// it counts a user namespace's tasks apart from the rest of the user's, so
// in a world with a user namespace of its own it bounds the world's tasks;
// without one it counts all of the user's tasks, and the job is given the
// bound on top of those the user has at its start. Root is never held by
// RLIMIT_NPROC.

#include <sys/resource.h>

#include <memory>
#include <string>

#include "vireton/base/fd.h"

namespace vireton::process {

// A cgroup of the pids controller made for one job beneath this process's
// own. The job's program joins it through procs() before it starts
// anything; it is removed, once empty, when the last copy goes.
class JobCgroup {
 public:
  // One that holds the job to `max_tasks` tasks; nothing when this process
  // may make none.
  static std::shared_ptr<const JobCgroup> make(unsigned max_tasks);
  JobCgroup(std::string folder, UniqueFd procs);
  ~JobCgroup();
  JobCgroup(const JobCgroup&) = delete;
  JobCgroup& operator=(const JobCgroup&) = delete;

  // Its cgroup.procs, open for writing ("0" moves the writer in).
  int procs() const { return procs_.get(); }

 private:
  std::string folder_;
  UniqueFd procs_;
};

// Whether RLIMIT_NPROC in a user namespace counts only that namespace's
// tasks (Linux 5.14 and later).
bool user_namespaces_count_apart();

// The tasks (processes and their threads) whose real user is this
// process's, as far as /proc shows them: what RLIMIT_NPROC counts outside
// a user namespace of their own.
rlim_t user_tasks();

}  // namespace vireton::process
