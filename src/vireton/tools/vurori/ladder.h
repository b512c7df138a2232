#pragma once
// Vurori's ladder: syntax, test-suite integrity, then the language
// adapters' verifier commands (compiler, linter, tests), cheapest first,
// stopping at the first tier that fails; and the baseline taken on the
// untouched workspace that tells old failures from new ones.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vireton/base/cancel.h"
#include "vireton/repo/dededa/language.h"
#include "vireton/tools/vurori/records.h"

namespace vireton::tools {

// Nothing for a tier without scope (it always runs, on the whole project).
// Otherwise the changed files whose extension is in the tier's scope,
// relative to the root, sorted and distinct; possibly empty. Absolute paths
// outside the root and relative ones that climb out of it are left out.
std::optional<std::vector<std::string>> changed_files_for_tier(
    const Vurori& vurori, const repo::LadderTier& tier,
    std::span<const std::filesystem::path> changed);

// Runs the ladder over the changed paths (absolute or relative to the
// root). Reads the Vurori only. Never fails; only a cancelled run (its
// token, or without one the foreground interrupt) throws.
VerificationReport run_verification_ladder(const Vurori& vurori,
                                           const repo::LanguageAdapter& adapter,
                                           std::span<const std::filesystem::path> changed,
                                           const CancelToken* cancel = nullptr);

// Records how every tier ended (and, when enabled, the test census) on the
// workspace as it is now, while the baseline is to take; otherwise does
// nothing. What it reads of the files itself (the tests a crashed test run
// declared) it reads with `undone`'s paths as they stood before a mission,
// where its verifiers see them so. A cancelled capture throws and leaves it
// to take, so that the next run takes it.
void capture_baseline(Vurori& vurori, const repo::LanguageAdapter& adapter,
                      const CancelToken* cancel = nullptr, const OriginalFiles& undone = {});

}  // namespace vireton::tools
