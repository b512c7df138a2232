#pragma once
// One verifier command of the ladder: started in the sandbox for the
// trigger files, and its outcome judged against the baseline.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vireton/base/cancel.h"
#include "vireton/repo/dededa/language.h"
#include "vireton/tools/sandbox/sandbox.h"
#include "vireton/tools/vurori/records.h"

namespace vireton::tools {

// The tier's arguments as started: "-P" before the first "-m" when the tier
// is Python-isolated, then, when there are files, "--" and the files, so
// that a file named like an option stays a file.
std::vector<std::string> verifier_arguments(const repo::LadderTier& tier,
                                            std::span<const std::string> files);

// Runs the tier's program with verifier_arguments in the root, under the
// Vurori's policy and time-out, always with private Python caches. Throws
// the start error when the program cannot be started; a cancelled token
// ends the run and throws too.
SandboxOutput run_verifier_command(const Vurori& vurori, const repo::LadderTier& tier,
                                   std::span<const std::string> files,
                                   const CancelToken* cancel = nullptr);

// When the run is the Python interpreter saying that the tier's "-m" module
// is not installed ("<executable>: No module named <module>" as the only
// output, exit status 1): "No module named <module>". Such a tool did not
// start, whatever the interpreter did.
std::optional<std::string> missing_python_module(const repo::LadderTier& tier,
                                                 const SandboxOutput& output);

// Runs the tier and judges it. Never fails: a tool that cannot start is
// skipped (or fails when required), a time-out or cut-off output fails, and
// failures the baseline already had are marked pre-existing. Only a
// cancelled token throws.
VerdictTier judge_verifier_run(const Vurori& vurori, const repo::LadderTier& tier,
                               std::span<const std::string> files,
                               const CancelToken* cancel = nullptr);

}  // namespace vireton::tools
