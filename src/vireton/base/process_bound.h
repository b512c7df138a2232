#pragma once
// base/process's own: what holds a job's processes and threads to a number
// (Command::max_tasks), its memory to a size (Command::max_memory) and its
// CPU time to a number of cores (Command::max_cpus), made here in this
// process before the fork; the job's program takes it on in
// process_keeper's stub.
//
// A cgroup of the pids controller bounds the job's tasks themselves,
// whoever runs it; one of the memory controller all the memory its
// processes take, the kernel's for them included (their open files and
// mappings, page tables, sockets and their buffers), and the files they
// write to a tmpfs; and one of the cpu controller the CPU time they take
// together in each of the scheduler's periods. But only where this process
// may make one (as root on a machine whose controller is mounted as a
// hierarchy of its own, or at the root of the unified one). The memory
// controller's own hierarchy charges TCP's buffers apart from the rest,
// and only once they are bounded: they get a share of the memory bound
// there. For tasks, RLIMIT_NPROC is the fallback: since Linux 5.14 it
// counts a user namespace's tasks apart from the rest of the user's, so in
// a world with a user namespace of its own it bounds the world's tasks;
// without one it counts all of the user's tasks, and the job is given the
// bound on top of those the user has at its start. Root is never held by
// RLIMIT_NPROC. Memory and CPU have no fallback.

#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vireton/base/fd.h"

namespace vireton::process {

// What a job's cgroups are to hold it to; unset: nothing.
struct JobLimits {
  std::optional<unsigned> tasks;
  std::optional<std::uint64_t> memory_bytes;
  std::optional<unsigned> cpus;
};

// The cgroups made for one job beneath this process's own, one in each
// hierarchy that holds a controller it needs. The job's program joins them
// through procs() before it starts anything. Each is removed once empty:
// when the last copy goes, or, when something of the job still held it
// then, by the next job made or removed once that has ended, and at the
// latest by release_job_cgroups() (process.h).
class JobCgroup {
 public:
  // Ones that hold the job to what `limits` set, as far as this process
  // may make them; nothing when it may bound none of it.
  static std::shared_ptr<const JobCgroup> make(const JobLimits& limits);
  JobCgroup() = default;
  ~JobCgroup();
  JobCgroup(const JobCgroup&) = delete;
  JobCgroup& operator=(const JobCgroup&) = delete;

  bool holds_tasks() const { return tasks_; }
  bool holds_memory() const { return !memory_events_.empty(); }
  bool holds_cpu() const { return cpu_; }

  // Each cgroup's cgroup.procs, open for writing ("0" moves the writer in).
  const std::vector<int>& procs() const { return procs_; }

  // Whether the kernel has ended a process of the job for going past its
  // memory bound.
  bool memory_exhausted() const;

  // A cgroup of the job's, and the one it was made beneath.
  struct Folder {
    std::string path;
    std::string parent;
    UniqueFd procs;
  };

 private:
  std::vector<Folder> folders_;
  std::vector<int> procs_;
  bool tasks_ = false;
  bool cpu_ = false;
  // The memory controller's file that counts its kills.
  std::string memory_events_;
};

// Whether RLIMIT_NPROC in a user namespace counts only that namespace's
// tasks (Linux 5.14 and later).
bool user_namespaces_count_apart();

// The tasks (processes and their threads) whose real user is this
// process's, as far as /proc shows them: what RLIMIT_NPROC counts outside
// a user namespace of their own.
rlim_t user_tasks();

}  // namespace vireton::process
