#pragma once
// base/process's own: the walk that ends a process tree (process.h says
// why and when). Everything here is async-signal-safe, since a job's keeper
// runs it in a process forked from a threaded one: no allocation, no lock,
// only system calls and the stack.

#include <sys/types.h>

#include <chrono>

namespace vireton::process {

// How long the processes of a killed job may go with none of them ending
// before those left are named as survivors and no longer waited for:
// while the kernel is still ending some (slowly, on a loaded machine), the
// rest are waited for too.
inline constexpr std::chrono::milliseconds kKillGrace{2000};

// The longest a job's end waits for its processes, however steadily they
// end: what its owner waits for a keeper to report.
inline constexpr std::chrono::milliseconds kEndLimit{30000};

// A survivor as the keeper reports it, without allocating.
struct SurvivorName {
  pid_t pid;
  char command[16];
};

// The most survivors one job's end names.
inline constexpr int kMaxNamed = 64;

// Which children of a tree's root a walk leaves alone, with everything
// beneath them: a plain function and its context, which allocate nothing.
struct Spared {
  bool (*test)(const void* context, pid_t child) = nullptr;
  const void* context = nullptr;

  bool operator()(pid_t child) const { return test != nullptr && test(context, child); }
};

// What a tree's owner found when it reaped.
struct Reaped {
  // Something of the tree may still be there.
  bool left = false;
  // Something was reaped: a process that ended after the walk had read its
  // parent's children has handed its own up, unseen by that walk.
  bool any = false;
};

// How a tree's owner takes part in ending it.
struct TreeOwner {
  // The children of the root to leave alone.
  Spared spare;
  // Reaps what of the tree has ended.
  Reaped (*reap)(void* context) = nullptr;
  // Waits at most `ms` milliseconds, or until a child of the root ends.
  void (*pause)(void* context, int ms) = nullptr;
  void* context = nullptr;
};

// When the process `pid` started, in clock ticks after boot (as /proc
// gives it; a process starts no earlier than its parent); -1 when that
// cannot be read.
long long start_time(pid_t pid);

// The parent of the process `pid` as /proc tells it (the machine's /proc
// sees through PID namespaces); -1 when that cannot be read.
pid_t parent_of(pid_t pid);

// Calls `each(context, pid)` with the pid of every child of the process
// `owner`: from the kernel's child lists of all its threads when it keeps
// them, else from every process's parent field.
void for_each_child(pid_t owner, void (*each)(void* context, pid_t child), void* context);

// Ends every process beneath `root` but the spared children (and what is
// beneath them), the one way a job ends: in rounds, each a walk down the
// tree and then the owner's reap, until the owner finds nothing left, or
// until a whole grace period (kKillGrace) has passed in which none of them
// ended (or kEndLimit in all). A last round then kills what it finds and
// names it in `names`: what outlived its killing. Gives how many it named:
// none when the tree has ended.
int end_tree(pid_t root, const TreeOwner& owner, SurvivorName (&names)[kMaxNamed]);

// One round that kills, at once, every process beneath `root` but the
// spared children (and what is beneath them).
void kill_tree(pid_t root, Spared spare);

}  // namespace vireton::process
