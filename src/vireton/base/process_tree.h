#pragma once
// base/process's own: the walk that ends a process tree (process.h says
// why and when). Everything here is async-signal-safe, since a job's keeper
// runs it in a process forked from a threaded one: no allocation, no lock,
// only system calls and the stack.

#include <sys/types.h>

namespace vireton::process {

long long monotonic_ns();

// How long the processes of a killed tree may take to end (kKillGrace).
extern const long long kKillGraceNs;
// How long a round waits for processes to stop before it kills them anyway.
extern const long long kFreezeNs;

// A survivor as the keeper reports it, without allocating.
struct SurvivorName {
  pid_t pid;
  char command[16];
};

// The most survivors one job's end names.
inline constexpr int kMaxNamed = 64;

// One walk over a tree, and what it found.
struct TreeRound {
  // Each process is killed once its subtree has been walked if it was
  // frozen, or regardless with `force`.
  bool force = false;
  // How many of the processes found were not yet stopped.
  int unsettled = 0;
  // When set, the processes found that had not died are written here.
  SurvivorName* names = nullptr;
  int names_room = 0;
  int named = 0;
};

// Which children of a tree's root a walk leaves alone, with everything
// beneath them: a plain function and its context, which allocate nothing.
struct Spared {
  bool (*test)(const void* context, pid_t child) = nullptr;
  const void* context = nullptr;

  bool operator()(pid_t child) const { return test != nullptr && test(context, child); }
};

// Calls `each(context, pid)` with the pid of every child of the process
// `owner`: from the kernel's child lists of all its threads when it keeps
// them, else from every process's parent field.
void for_each_child(pid_t owner, void (*each)(void* context, pid_t child), void* context);

// One round over every process beneath `root` but the spared children
// (and what is beneath them).
void walk_tree(TreeRound& round, pid_t root, Spared spare);

// A last round, which kills whatever it finds and names it in `names`;
// gives how many it named.
int name_survivors(pid_t root, Spared spare, SurvivorName (&names)[kMaxNamed]);

}  // namespace vireton::process
