#pragma once
// Confinement of the runs an evaluation case starts (the agent's commands,
// the verifier, the grader's pytest): the kernel lets them write only in a
// few folders and reach no process outside them (landlock.h), and the
// toolchains' caches and scratch files are pointed there. Other sessions do
// not confine their runs.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vireton/base/fd.h"
#include "vireton/base/landlock.h"
#include "vireton/base/process.h"

namespace vireton::tools {

struct Confinement {
  // The Landlock ruleset; empty when the kernel has none, and the runs are
  // then unconfined.
  UniqueFd rules;
  // Set in the child over whatever the allowlist passed.
  process::Environment env;
  // What the rules were made from, so that a run can be given one more
  // place of its own.
  landlock::WritablePlaces places;
  int abi = 0;

  bool confined() const { return rules.valid(); }
};

// Writes go only to `places`, and processes outside are out of reach as
// far as the kernel allows (confinement_gaps), when `abi`
// (landlock::abi_version()) is at least 1; otherwise nothing is enforced.
// The character devices programs write to as a matter of course
// (/dev/null, /dev/zero, /dev/full, those that exist) are added to the
// files. `env` is set in every run either way.
std::shared_ptr<const Confinement> confine_writes(landlock::WritablePlaces places,
                                                  process::Environment env, int abi);

// `base` with `folder` writable as well, for a run that writes into a
// folder its caller made for it alone (a report, a cache); the variables
// stay. An unconfined `base` gives an unconfined copy.
std::shared_ptr<const Confinement> confine_writes_also(const Confinement& base,
                                                       const std::filesystem::path& folder);

// What confined runs are not kept from on a kernel whose Landlock is of
// `abi`, one sentence each, for the user to be told once: nothing below
// ABI 1, where nothing is confined and that is said on its own.
std::vector<std::string> confinement_gaps(int abi);

// The variables that point the Python, pytest, mypy, Go and XDG caches and
// every temporary file beneath `scratch` (made with its subfolders).
process::Environment scratch_environment(const std::filesystem::path& scratch);

}  // namespace vireton::tools
