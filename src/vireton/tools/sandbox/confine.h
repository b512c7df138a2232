#pragma once
// Confinement of the runs an evaluation case starts (the agent's commands,
// the verifier, the grader's pytest): each in a world of its own where the
// kernel allows (isolation.h), and either way the kernel lets them write
// only in a few folders and reach no process outside them (landlock.h),
// and the toolchains' caches and scratch files are pointed there. Without
// worlds, what they leave in the shared-memory folder goes when the case
// ends. Other sessions do not confine their runs.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/env.h"
#include "vireton/base/fd.h"
#include "vireton/base/isolation.h"
#include "vireton/base/landlock.h"
#include "vireton/base/process.h"

namespace vireton::tools {

// The CPU time, in cores, that each confined run may take by default:
// half the CPUs this process may run on, at least one. The heaviest honest
// suite of bench/world_bounds_bench (pools as wide as the machine) takes
// about 5 CPU-seconds and as long held to 4 CPUs as to 8 (twice that at
// 1), while a run that would take every CPU leaves the other half to the
// rest of the machine.
unsigned run_cpus();

// What each confined run may hold at once.
struct RunBounds {
  // Processes and threads together (process::Command::max_tasks): more
  // than twice what a test suite starts (a pool per CPU and their threads,
  // a case that starts 200 processes), few enough that a fork bomb reaches
  // it within a second and takes a small share of the machine's pids
  // (bench/world_bounds_bench measures both).
  unsigned tasks = 512;
  // All the memory its processes take (process::Command::max_memory),
  // their world's /tmp and /dev/shm included, kept where
  // process::memory_bound() says so: the world's bound and as much again
  // for its processes, many times what a test suite takes, a small share
  // of a machine that runs evals.
  std::uint64_t memory_bytes = std::uint64_t{2} << 30;
  // Files each of its processes may have open (Command::max_open_files):
  // the soft limit most systems give a program, which test suites run
  // within; with `tasks`, what keeps a run from filling the machine's file
  // table, which `memory_bytes` does not (each file takes only a few
  // hundred bytes of it).
  unsigned open_files = 1024;
  // What its world keeps in memory (isolation::World::memory_bytes and
  // memory_files); without a world of its own, nothing bounds /dev/shm
  // but `memory_bytes`.
  std::uint64_t world_memory_bytes = isolation::kMemoryBytes;
  std::uint64_t world_memory_files = isolation::kMemoryFiles;
  // CPU time, in cores (Command::max_cpus), kept where
  // process::cpu_bound() says so.
  unsigned cpus = run_cpus();
};

struct Confinement {
  // The Landlock ruleset; empty when the kernel has none, and the runs are
  // then unconfined, or when each run gets a world of its own instead,
  // whose ruleset is made inside it.
  UniqueFd rules;
  // Each run's world; none when the runs get none.
  std::shared_ptr<const isolation::World> world;
  // Set in the child over whatever the allowlist passed.
  process::Environment env;
  // What the rules were made from, so that a run can be given one more
  // place of its own.
  landlock::WritablePlaces places;
  int abi = 0;
  // RunBounds::tasks, memory_bytes, open_files and cpus, for every run.
  std::optional<unsigned> max_tasks;
  std::optional<std::uint64_t> max_memory;
  std::optional<unsigned> max_open_files;
  std::optional<unsigned> max_cpus;

  bool confined() const { return rules.valid() || world != nullptr; }
};

// Writes go only to `places`, and processes outside are out of reach as
// far as the kernel allows (confinement_gaps), when `abi`
// (landlock::abi_version()) is at least 1; otherwise nothing is enforced.
// The character devices programs write to as a matter of course
// (/dev/null, /dev/zero, /dev/full, those that exist) are added to the
// files, and the shared-memory folder (kSharedMemoryFolder, when it
// exists) to the folders: POSIX semaphores and shared memory live there,
// at a path the C library fixes, and Python's multiprocessing locks,
// queues and pools need them. With `own_world` each run gets a world of its
// own (isolation.h), in which `places` are bound writable, the rest is
// read-only and the shared-memory folder is the world's. `env` is set in
// every run either way, and `bounds` hold every run as far as the kernel
// lets them (process_bound_gap).
std::shared_ptr<const Confinement> confine_writes(landlock::WritablePlaces places,
                                                  process::Environment env, int abi,
                                                  bool own_world = false, RunBounds bounds = {});

// `base` with `folder` writable as well, for a run that writes into a
// folder its caller made for it alone (a report, a cache); the variables
// stay. An unconfined `base` gives an unconfined copy.
std::shared_ptr<const Confinement> confine_writes_also(const Confinement& base,
                                                       const std::filesystem::path& folder);

// What confined runs are not kept from on a kernel whose Landlock is of
// `abi`, one sentence each, for the user to be told once: nothing below
// ABI 1, where nothing is confined and that is said on its own.
std::vector<std::string> confinement_gaps(int abi);

// Why confined runs cannot each get a world of their own, found by
// starting `true` (looked up in the PATH `env` gives) in one whose
// writable folder is `folder`, with Landlock of `abi` (at least 1); empty
// when they can.
std::string world_refusal(const std::filesystem::path& folder, const EnvLookup& env, int abi);

// What confined runs without a world of their own are not kept from,
// beginning "they", for the user to be told once.
std::string without_world_gaps();

// Why nothing bounds how many processes confined runs start (as root
// without a cgroup of the pids controller this process may make), for the
// user to be told once; empty when they are bounded. `worlds`: whether
// each run gets a world of its own.
std::string process_bound_gap(bool worlds);

// Why nothing bounds how much memory confined runs take (without a cgroup
// of the memory controller this process may make), nor so how many files
// they keep open by mapping them, for the user to be told once; empty when
// it is bounded.
std::string memory_bound_gap();

// What the machine's file table is not kept from where confined runs'
// memory is bounded by `bounds`: a file mapped and then closed stays open
// without a descriptor, which only the memory bound holds, at what the
// kernel charges for it, and a run may then keep more of them open than
// the table holds. For the user to be told once; empty when the bound
// keeps a run below that, or when nothing bounds memory (memory_bound_gap
// says so then).
std::string mapped_files_gap(const RunBounds& bounds);

// Why nothing bounds how much CPU time confined runs take (without a
// cgroup of the cpu controller this process may make), for the user to be
// told once; empty when it is bounded.
std::string cpu_bound_gap();

// Where the C library keeps POSIX semaphores and shared memory.
inline constexpr std::string_view kSharedMemoryFolder = "/dev/shm";

// What a case's runs leave in the shared-memory folder, removed when the
// case ends, for runs without worlds of their own (a world's shared-memory
// folder is its own). The folder is shared with every program of the
// machine, so what the case made is told apart as well as can be: made
// before this is destroyed, an entry of the folder, or of a folder beneath
// it that was there when this was made, goes (with everything beneath it)
// when its file was not in the folder when this was made (under any name),
// was made since (its birth time, or its change time where the file system
// keeps none), belongs to this user, and neither it nor anything beneath
// it is held by a process this one can see (open, mapped or as its working
// or root folder, by any of its threads, through whatever path: the files
// themselves are compared). So what a program outside the case makes
// there meanwhile and still uses stays; what one makes and leaves unused
// in the meantime is taken for the case's. What was there before stays as
// the case's runs left it: written to, its extended attributes set.
class SharedMemoryLeftovers {
 public:
  // Notes what the folder holds now; a folder that cannot be read makes
  // this do nothing.
  explicit SharedMemoryLeftovers(
      const std::filesystem::path& folder = std::filesystem::path(kSharedMemoryFolder));
  SharedMemoryLeftovers(const SharedMemoryLeftovers&) = delete;
  SharedMemoryLeftovers& operator=(const SharedMemoryLeftovers&) = delete;
  // Removes what the case left; failures are passed over.
  ~SharedMemoryLeftovers();

 private:
  std::string shown_;
  UniqueFd folder_;
  timespec since_{};
  // The files of the folder's entries then, and of those beneath its
  // folders, by inode.
  std::set<ino_t> before_;
};

// The variables that point the Python, pytest, mypy, Go and XDG caches and
// every temporary file beneath `scratch` (made with its subfolders).
process::Environment scratch_environment(const std::filesystem::path& scratch);

}  // namespace vireton::tools
