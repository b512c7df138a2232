#pragma once
// The records Vurori's verification passes around: the verification context
// an executor holds (and the `verify` command builds on the spot), the
// baseline taken on the untouched workspace, the test census, one tier's
// verdict and a whole verification's report.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vireton/base/env.h"
#include "vireton/repo/dededa/symbol.h"
#include "vireton/tools/sandbox/sandbox.h"
#include "vireton/tools/vurori/test_names.h"
#include "vireton/tools/vurori/test_outcomes.h"

namespace vireton::tools {

// How long one verifier command may run.
inline constexpr std::chrono::seconds kVerifierTimeout{300};
// The most a tier's detail holds, for rendered diagnostics and raw output.
inline constexpr std::size_t kDetailLimit = 12000;

// A compiler diagnostic as the baseline remembers it: (file, message), the
// file empty for a diagnostic without one. Ordered by file, then message,
// bytewise.
using DiagnosticKey = std::pair<std::string, std::string>;
// A multiset of keys: key -> number of occurrences.
using DiagnosticCounts = std::map<DiagnosticKey, std::uint64_t>;

struct VuroriBaseline {
  // Tier number -> whether its command exited with 0 on the untouched
  // workspace. Tiers that could not start or timed out have no entry.
  std::map<std::uint8_t, bool> tier_passed;
  // Tier number -> the diagnostics it printed; only tiers with JSON
  // diagnostics have an entry.
  std::map<std::uint8_t, DiagnosticCounts> tier_diagnostics;
  // Tier number -> how each test of its run ended; only tiers that report
  // their tests (pytest) have an entry.
  std::map<std::uint8_t, TestOutcomes> tier_tests;
  // Tier number -> what its failing run named as failing; only tiers whose
  // output names its failing tests (cargo test, go test) and that failed
  // have an entry.
  std::map<std::uint8_t, TestFailures> tier_failures;

  bool operator==(const VuroriBaseline&) const = default;
};

// Test file (relative to the root when under it) -> its number of test
// functions, at least 1; files without tests have no entry.
using TestCensus = std::map<std::filesystem::path, std::uint64_t, repo::PathComponentLess>;

// The verification context. Only the baseline capture changes it; the
// ladder reads it.
struct Vurori {
  std::optional<VuroriBaseline> baseline;
  // The census taken with the baseline; present only when census_enabled.
  std::optional<TestCensus> census;
  // Every verifier runs here; relative paths are read against it.
  std::filesystem::path root;
  SandboxPolicy sandbox_policy;
  // The baseline capture also counts the tests, which turns the integrity
  // tier on.
  bool census_enabled = false;
  // Set when the capture starts, so it happens at most once.
  bool baseline_taken = false;
  // Resumed from a checkpoint that kept no baseline: the workspace had
  // changed, so none was taken, and tests could not be compared with how
  // they ran before the mission's first change.
  bool baseline_lost = false;
  // Each verifier command's time-out. Only tests change it.
  std::chrono::milliseconds verifier_timeout = kVerifierTimeout;
  // This program's environment: where the census walk finds the user's
  // global excludes file, and the temporary folder the verifier's Python
  // caches go in.
  EnvLookup env = no_env();
};

// The policy of every verifier the system starts: no extra variable names,
// offline.
SandboxPolicy verifier_sandbox_policy();

// A context without baseline or census. Its verifier runs, and those of its
// copies, share Python caches kept until the last of them goes, unless the
// policy brings caches of its own.
Vurori make_vurori(std::filesystem::path root, SandboxPolicy policy, bool census_enabled);

// The outcome of one tier.
struct VerdictTier {
  std::string label;
  std::string detail;  // shown to the model and the user
  bool passed = false;
  bool skipped = false;      // did not run
  bool preexisting = false;  // the failure was there before the change
  std::vector<std::string> failing_before;  // tests failing now that failed before as well
  // 0 for the syntax and integrity tiers, the ladder tier's number
  // otherwise, 4 for the model-judgement tier.
  std::uint8_t tier = 0;

  bool operator==(const VerdictTier&) const = default;
};

// The one rule every stopping decision and renderer uses: not passed, not
// skipped and not pre-existing.
bool tier_failed(const VerdictTier& tier);

// How the detail of a tier starts whose verifier gave no verdict at all: a
// required one that could not run, one that could not check anything (a
// usage error), one whose output was too long to judge, or a test run that
// ran no test. The reason follows it.
inline constexpr std::string_view kUnverifiable = "UNVERIFIABLE: ";

// How the detail of a skipped tier starts: one whose verifier could not be
// started, and one with no changed file in its scope. The summary tells
// the two apart by them.
inline constexpr std::string_view kSkippedNotStarted = "skipped: could not run ";
inline constexpr std::string_view kSkippedNoFile = "skipped: no ";

// Why a skipped tier did not run, as the summary says it: "not installed",
// "nothing to check", or "no verdict" for any other (the model-judgement
// tier whose reply could not be read).
std::string_view skip_reason(const VerdictTier& tier);

struct VerificationReport {
  std::vector<VerdictTier> tiers;  // in the order they ran
  bool passed = false;             // no tier failed and the ladder ran to its end
  bool preview = false;            // the staged-text syntax check of a dry run
  // The number of the last adapter tier processed (run or skipped); 0 when
  // the ladder stopped before them or there were none.
  std::uint8_t reached = 0;

  bool operator==(const VerificationReport&) const = default;
};

std::ostream& operator<<(std::ostream& os, const VerdictTier& t);
std::ostream& operator<<(std::ostream& os, const VerificationReport& r);

}  // namespace vireton::tools
