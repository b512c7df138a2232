#pragma once
// base/isolation's own: the half of a world that is made in the process
// cloned for it (base/process_keeper's program stub, the world's PID 1),
// from a Plan that isolation::prepare made before the fork, and the half
// of a view, made in the program's own process from a ViewPlan. Both run
// in processes forked from a threaded one, whose locks may be held by
// threads that do not run there: everything here is async-signal-safe,
// allocates nothing and throws nothing, using only system calls and the
// stack.

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace vireton::isolation {

// The most places a world binds: far more than a run is given.
inline constexpr std::size_t kMaxBinds = 64;

// Where a world mounts its own memory.
inline constexpr const char* kSharedMemory = "/dev/shm";
inline constexpr const char* kTmp = "/tmp";

struct Plan {
  unsigned long flags = 0;
  bool user_namespace = false;
  // "{inside} {outside} 1" for the user's own ids.
  char uid_map[48] = {};
  char gid_map[48] = {};
  bool shared_memory = false;  // the machine has /dev/shm
  bool tmp = false;            // and /tmp
  // The options of the world's memory (World::memory_bytes and
  // memory_files), mounted on /tmp or, without it, on /dev/shm.
  char memory_options[96] = {};
  int landlock_abi = 0;
  // Every string below, in one buffer; the lists point into it and end
  // with a null pointer.
  std::vector<char> text;
  std::vector<const char*> binds;
  std::vector<const char*> landlock_folders;
  std::vector<const char*> landlock_files;
};

struct ViewPlan {
  bool user_namespace = false;
  char uid_map[48] = {};
  char gid_map[48] = {};
  // The folder's real path and the overlay's options, each ending with a
  // NUL byte, in one buffer.
  std::vector<char> text;
  const char* folder = nullptr;
  const char* options = nullptr;
};

// The namespaces to clone the world's PID 1 with.
unsigned long clone_flags(const Plan& plan) noexcept;

// The calling process's pid as the machine's /proc tells it, before the
// world's own is mounted; -1 when it cannot be read.
pid_t host_pid() noexcept;

// Makes the world, in the process cloned with clone_flags(plan): user
// mapping, mounts, loopback, /proc, and the Landlock ruleset in `ruleset`.
// Returns 0, or the errno of the step that failed.
int build(const Plan& plan, int& ruleset) noexcept;

// Makes the view in the calling process, which has no other thread (a
// process forked for a job), before its program runs: user mapping, a
// mount namespace of its own and the overlay. Returns 0, or the errno of
// the step that failed.
int enter_view(const ViewPlan& plan) noexcept;

// PID 1's wait once it has forked the program: reaps every child as it
// ends until the program has; gives the program's wait status.
int wait_for(pid_t program) noexcept;

}  // namespace vireton::isolation
