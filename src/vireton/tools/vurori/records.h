#pragma once
// The records Vurori's verification passes around: the verification context
// an executor holds (and the `verify` command builds on the spot), the
// baseline taken on the untouched workspace, the test census, one tier's
// verdict and a whole verification's report.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vireton/base/env.h"
#include "vireton/repo/dededa/symbol.h"
#include "vireton/tools/sandbox/sandbox.h"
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

// How a tier's verifier run ended, on the untouched workspace or after the
// change: the one word for it, whichever run it is.
enum class RunEnd : std::uint8_t {
  exited,       // ran to its end, with its exit status
  not_started,  // could not start, or its Python module is not installed
  timed_out,    // ran past its time-out
  no_verdict,   // ran and gave no verdict: cut off, processes left, could not check anything
};

struct TierEnding {
  RunEnd end = RunEnd::exited;
  // An exited run's status; absent for any other, and where a baseline of
  // an older build kept only that the tier did not pass.
  std::optional<std::int32_t> exit_status = 0;
  // For any end but exited, what to say of it ("No module named pytest",
  // "`pytest` timed out after 300s", "2 tests defined, 0 ran: collection
  // only"); a baseline keeps it for no_verdict only.
  std::string why;

  // It ran to its end and exited with 0.
  bool exited_cleanly() const { return end == RunEnd::exited && exit_status == 0; }

  bool operator==(const TierEnding&) const = default;
};

struct VuroriBaseline {
  // Tier number -> how its run ended on the untouched workspace; every tier
  // whose verifier started (never not_started: see tier_not_started).
  std::map<std::uint8_t, TierEnding> tier_endings;
  // Tier number -> the diagnostics it printed: every tier with JSON
  // diagnostics, and every other tier that fails on its exit status and
  // reports no tests (ruff, tsc, go build), whose diagnostics are its lines
  // that name a file.
  std::map<std::uint8_t, DiagnosticCounts> tier_diagnostics;
  // Tier number -> the other lines such a tier without JSON diagnostics
  // printed, counts masked (unread_line_key), so that a line it cannot read
  // is taken for one it printed before only when it did.
  std::map<std::uint8_t, std::set<std::string>> tier_unread_lines;
  // Tier number -> how each test of its run ended; every test tier that
  // ran to its end (pytest, cargo test, go test).
  std::map<std::uint8_t, TestOutcomes> tier_tests;
  // Tier number -> why its verifier could not start ("No module named
  // pytest"): a verdict that could not be had before the change is not the
  // change's to reach.
  std::map<std::uint8_t, std::string> tier_not_started;

  bool operator==(const VuroriBaseline&) const = default;
};

// Test file (relative to the root when under it) -> its number of test
// functions, at least 1; files without tests have no entry.
using TestCensus = std::map<std::filesystem::path, std::uint64_t, repo::PathComponentLess>;

// A baseline as it was taken: how each tier ended and the census taken
// with it, present only when the context counts tests.
struct TakenBaseline {
  VuroriBaseline baseline;
  std::optional<TestCensus> census;

  bool operator==(const TakenBaseline&) const = default;
};

// A file of a mission's as it stood before the mission first wrote it.
struct OriginalFile {
  // Whether a file was there; the rest is empty when none was.
  bool existed = true;
  // 64 lower-case hex digits of its SHA-256; empty when not known.
  std::string sha256;
  // Its bytes, when they were kept.
  std::optional<std::string> text;

  bool operator==(const OriginalFile&) const = default;
};

// Path relative to the workspace root -> the file before the mission.
using OriginalFiles = std::map<std::filesystem::path, OriginalFile, repo::PathComponentLess>;

// Where a context's baseline stands. The first run takes it on the
// workspace as it is (capture_baseline); a resumed mission's first run
// takes it again where the workspace shows as it was before the mission's
// changes, put back from the originals that the processes before kept
// (take_baseline_again), since nothing else tells what its tests did
// before the mission; where it cannot be had, it is lost, with why. Only
// those two and the resume change it; the ladder reads it.
class BaselineStatus {
 public:
  enum class Stand : std::uint8_t { to_take, taken, to_take_again, lost };

  // None taken yet.
  BaselineStatus() = default;
  // A resumed mission's, to be taken again with `originals` put back.
  static BaselineStatus to_take_again(OriginalFiles originals);
  // One that cannot be had: why, in words that follow "tests could not be
  // compared with before the change: ".
  static BaselineStatus lost(std::string why);

  Stand stand() const { return stand_; }
  // The baseline, once taken; null otherwise.
  const TakenBaseline* taken() const { return taken_ ? &*taken_ : nullptr; }
  // Why tests cannot be compared with before the change now: lost, or
  // not yet taken again; nothing while it is to take or taken.
  std::optional<std::string> why_not_compared() const;
  // The mission's files as they stood before it, as the processes before
  // this one kept them: what a baseline taken again puts back, and what a
  // later checkpoint keeps again. Empty for a mission begun here.
  const OriginalFiles& originals() const { return originals_; }

  // Installs the baseline just taken; the originals stay.
  void take(TakenBaseline baseline);
  // Says why none can be had; the originals stay.
  void lose(std::string why);
  // A new mission's files are its own.
  void forget_originals() { originals_.clear(); }

  bool operator==(const BaselineStatus&) const = default;

 private:
  Stand stand_ = Stand::to_take;
  std::optional<TakenBaseline> taken_;
  std::string why_;
  OriginalFiles originals_;
};

// The verification context. Only the baseline capture changes it; the
// ladder reads it.
struct Vurori {
  BaselineStatus baseline;
  // Every verifier runs here; relative paths are read against it.
  std::filesystem::path root;
  SandboxPolicy sandbox_policy;
  // The baseline capture also counts the tests, which turns the integrity
  // tier on.
  bool census_enabled = false;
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

// How one tier ended. What each state means is written once, in
// tier_state_meaning's table; everything else asks it.
enum class TierState : std::uint8_t {
  passed,                 // ran and found nothing the change did (advisory findings included)
  failed,                 // found what the change did, or with nothing to compare, any failure
  unverifiable,           // gave no verdict on the change (could not run, could not check, cut off)
  not_verified,           // its verdict is held back by what was so before the change: tests
                          // still failing, tests that no longer run, no tests, no verifier,
                          // no verdict before the change either, nothing to compare with
  skipped_not_installed,  // its verifier could not start and is not required
  skipped_nothing_to_check,  // no changed file in its scope
  skipped_no_verdict,        // the model-judgement tier's reply could not be read
};

struct TierStateMeaning {
  TierState state;
  // Sends the change back to the model and, left unmended, has it rolled
  // back.
  bool refuses;
  // Keeps the change without calling it verified.
  bool holds_back;
  // Did not run to a verdict; listed apart in the summary, under `skip`.
  bool skipped;
  // What the records that keep a tier's boolean say (the trace's
  // `passed`, serve's tier `passed`).
  bool passed;
  // "passed", "not verified", "skipped, not installed", …
  std::string_view tag;
  // What `verify` marks the tier with: "PASS", "FAIL", "NOT VERIFIED",
  // "SKIP".
  std::string_view mark;
  // How the ending says a refusing tier's state after "FAILED at {tier}"
  // ("unverifiable"); empty where "FAILED" says it all, and for the states
  // that do not refuse.
  std::string_view ending;
  // Why a skipped tier did not run, as the summary groups it.
  std::string_view skip;
};

// The row of the one table for `state`.
const TierStateMeaning& tier_state_meaning(TierState state);

// The outcome of one tier.
struct VerdictTier {
  std::string label;
  // 0 for the syntax and integrity tiers, the ladder tier's number
  // otherwise, 4 for the model-judgement tier.
  std::uint8_t tier = 0;
  TierState state = TierState::passed;
  // One line on why, for any state but passed: what broke, what kept the
  // tier from a verdict, why it was skipped.
  std::string reason;
  // What the model and the user are shown: the judgement's lines, then the
  // tool's own output.
  std::string detail;
  // What holds a not-verified tier back, by name: what fails now as it
  // failed before (tests, or the tier itself as "{label} (tier {n})"),
  // tests that ran before and have no outcome now, and failing tests the
  // run before never reached.
  std::vector<std::string> failing_before;
  std::vector<std::string> not_run;
  std::vector<std::string> not_reached_before;
  // What else holds it back, in words the ending says after the tier's
  // name ("pytest exited with 1 though no test failed, as before the
  // change"); empty where the lists above or the reason say it.
  std::vector<std::string> holds;
  // Lines it printed that it did not print before the change and cannot
  // read as findings, as printed: the model is told of them, to mend them.
  std::vector<std::string> new_output;

  bool operator==(const VerdictTier&) const = default;
};

// The table's columns, for a tier.
bool tier_failed(const VerdictTier& tier);      // refuses
bool tier_holds_back(const VerdictTier& tier);  // holds "verified" back
bool tier_skipped(const VerdictTier& tier);
bool tier_recorded_passed(const VerdictTier& tier);
std::string_view tier_state_name(TierState state);

struct VerificationReport {
  std::vector<VerdictTier> tiers;  // in the order they ran
  bool passed = false;             // no tier failed and the ladder ran to its end
  bool preview = false;            // the staged-text syntax check of a dry run
  // The number of the last adapter tier processed (run or skipped); 0 when
  // the ladder stopped before them or there were none.
  std::uint8_t reached = 0;
  // Judged without the baseline its mission took before its first change,
  // which could not be had again for a resumed mission
  // (BaselineStatus::why_not_compared).
  bool baseline_lost = false;
  // Why, as BaselineStatus::why_not_compared says it.
  std::string baseline_lost_reason;

  bool operator==(const VerificationReport&) const = default;
};

std::ostream& operator<<(std::ostream& os, const VerdictTier& t);
std::ostream& operator<<(std::ostream& os, const VerificationReport& r);

}  // namespace vireton::tools
