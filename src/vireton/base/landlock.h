#pragma once
// Landlock rules that keep a started program (and everything it starts)
// from writing anywhere but a few places and from reaching processes outside
// it; restrict_self adds what Landlock does not rule. Reading and running
// files stay allowed everywhere. The ruleset is built here, in the
// parent; the forked child only restricts itself with it, just before exec
// (landlock_child.h, which also has the rights).

#include <filesystem>
#include <vector>

#include "vireton/base/fd.h"
#include "vireton/base/landlock_child.h"

namespace vireton::landlock {

// The highest Landlock ABI version the running kernel offers; 0 when it
// offers none (too old, built without it, or not enabled at boot).
int abi_version();

// Where a confined program may write.
struct WritablePlaces {
  // Everything beneath each, the folder itself included.
  std::vector<std::filesystem::path> folders;
  // Each file in place; the folder around it gains nothing.
  std::vector<std::filesystem::path> files;
};

// A ruleset of `abi` (at least 1, at most what the kernel offers) that lets
// writes happen only in `places`. Every place must exist; a link among them
// is followed to what it names. Throws with the place and the system's
// reason when the kernel refuses the ruleset or a rule.
UniqueFd write_ruleset(const WritablePlaces& places, int abi);

}  // namespace vireton::landlock
