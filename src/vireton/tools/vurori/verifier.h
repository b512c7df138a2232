#pragma once
// One verifier command of the ladder: started in the sandbox for the
// trigger files, and its outcome judged against the baseline.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/cancel.h"
#include "vireton/repo/dededa/language.h"
#include "vireton/tools/sandbox/sandbox.h"
#include "vireton/tools/vurori/diagnostics.h"
#include "vireton/tools/vurori/pytest_report.h"
#include "vireton/tools/vurori/records.h"
#include "vireton/tools/vurori/report.h"

namespace vireton::tools {

// The tier's arguments as started: "-P" before the first "-m" when the tier
// is Python-isolated, then `own` (the verifier's additions), then, when
// there are files, "--" and the files, so that a file named like an option
// stays a file.
std::vector<std::string> verifier_arguments(const repo::LadderTier& tier,
                                            std::span<const std::string> files,
                                            std::span<const std::string> own = {});

// The module a Python tier runs ("pytest" for "-m pytest"), or "".
std::string python_tool(const repo::LadderTier& tier);

// What one verifier command gave.
struct VerifierRun {
  // A stream read as it arrived (a test tier's standard output, both of a
  // pytest tier's) holds what is shown of it: an excerpt when long. Its
  // records past what they may keep mark it truncated.
  SandboxOutput output;
  // A pytest tier's report of the tests it ran; nothing for other tiers.
  std::optional<PytestReport> tests;
  // A cargo or go test tier's tests, read from its output as it arrived,
  // with the run's exit status.
  std::optional<TestOutcomes> read_tests;
};

// Runs the tier's program with verifier_arguments in the root, under the
// Vurori's policy and time-out, always with private Python caches (its
// session's, cleaned for the run, when it has them). A cargo or go test
// tier's standard output is read as it arrives (test_output_reader), and
// so are both streams of a pytest tier, whose tests its report gives, into
// excerpts: what passing tests print never cuts a run off. A pytest tier starts
// through the start-up code in place of "-m pytest" and gets a fresh folder
// of its own for its cache and the report of each test's outcome
// (PytestRunFolder), which the run may write to even when confined.
// Throws the start error when the program cannot be started; a cancelled
// token ends the run and throws too.
VerifierRun run_verifier_command(const Vurori& vurori, const repo::LadderTier& tier,
                                 std::span<const std::string> files,
                                 const CancelToken* cancel = nullptr);

// When the run is the Python interpreter saying that the tier's "-m" module
// is not installed ("<executable>: No module named <module>" as the only
// output, exit status 1): "No module named <module>". Such a tool did not
// start, whatever the interpreter did.
std::optional<std::string> missing_python_module(const repo::LadderTier& tier,
                                                 const SandboxOutput& output);

// When the run is one of the Python tools saying that it could not check
// anything (pytest exiting with 3, an internal error, or 4, a usage error;
// ruff exiting with 2; mypy exiting with 2 without an error about the code
// on its standard output): the tool's own message, the first line naming an
// error, else its last line. Such a run is no verdict on the code, neither
// a failure nor one that was there before.
std::optional<std::string> tool_could_not_check(const repo::LadderTier& tier,
                                                const SandboxOutput& output);

// Whether the tier is judged by the diagnostics it prints: cargo's JSON
// ones, or the lines that name a file of a tool that fails on its exit
// status and reports no tests.
bool judged_by_diagnostics(const repo::LadderTier& tier);

// The diagnostics a tier judged by them printed: cargo's JSON messages on
// the standard output, or the lines of both streams that name a file.
std::vector<VerifierDiagnostic> tier_diagnostics(const repo::LadderTier& tier,
                                                 const SandboxOutput& out);

// The folders of a verifier run's own that its output may name: the root
// it ran in and its caches' folder.
RunFolders run_folders(const Vurori& vurori, const SandboxOutput& out);

// How each test of a test tier's run ended: pytest's from its report
// (nothing when it wrote none), cargo's and go's as read from their output
// (read_tests, or else the output itself), with the run's exit status;
// nothing for other tiers.
std::optional<TestOutcomes> tier_test_outcomes(const repo::LadderTier& tier,
                                               const VerifierRun& run);

// A run of a tier's command and how it ended.
// The baseline capture and the judgement read a run through this one
// classification, so that they cannot tell a run apart differently.
struct ClassifiedRun {
  VerifierRun run;
  TierEnding end;
  // The run's own folders, which its output may name.
  RunFolders folders;
};

// How a run that started ended, `timeout` being what it ran under: processes
// left beat a time-out, which beats cut-off output (both no verdict); then
// a Python tool that is not installed, a stand-in for pytest, a tool that
// could not check, a pytest run without a report or that only collected;
// else its exit status (-1 when it could not be waited for).
TierEnding classify_verifier_run(const repo::LadderTier& tier, const VerifierRun& run,
                                 std::chrono::milliseconds timeout);

// Runs the tier's command (run_verifier_command) and classifies the run; a
// program that cannot start is a run not started. A cancelled run (the
// token, or without one the foreground interrupt) ended no way a verdict
// could rest on: it throws.
ClassifiedRun run_and_classify(const Vurori& vurori, const repo::LadderTier& tier,
                               std::span<const std::string> files,
                               const CancelToken* cancel = nullptr);

// What the baseline holds of the tier, as the judgement reads it: nothing
// without a baseline (or one without the tier), lost when the mission's
// was not kept; a time-out's why is "timed out".
TierBefore tier_before(const Vurori& vurori, std::uint8_t tier);

// The key under which a line a tier cannot read as a finding is compared
// with the lines it printed before the change: trimmed, the run's own
// folders named as diagnostic keys name them, each number and the words
// right after it masked as "#" ("Found 2 errors." and "Found 1 error."
// both "Found #."), cut to a bounded length.
std::string unread_line_key(std::string_view line, const RunFolders& folders = {});

// The lines of a tier's output (both streams) that are neither blank nor
// read as a file's finding by parse_diagnostic_lines, in order.
std::vector<std::string_view> unread_lines(const SandboxOutput& out);

// What the baseline keeps of them: their keys, at most a bounded number.
std::set<std::string> unread_line_keys(const SandboxOutput& out, const RunFolders& folders = {});

// The unread lines of a run after the change whose keys the baseline of a
// tier that ran before did not keep, in order; none where it did not run
// or kept none.
std::vector<std::string_view> new_unread_lines(const TierBefore& before, std::uint8_t tier,
                                               const SandboxOutput& out, const RunFolders& folders);

// The one judgement of a tier's run after the change against how it ended
// before it. A run not started is skipped when the tier is not required.
// Where the tier gave no verdict before the change either (or its baseline
// was lost), a run without one is not verified, and so are failures that
// nothing can be compared with; otherwise a time-out fails, and cut-off
// output, processes left or a tool that could not check anything leave it
// unverifiable. A test tier (pytest, cargo test, go test) is judged test by
// test against the run before (judge_test_outcomes), never by its exit
// status alone; a tier that fails on its exit status otherwise, and one
// with JSON diagnostics, by its diagnostics against those before
// (judge_diagnostics), and a failure without anything new it can read as
// not verified when the tier failed the same way before; any other is
// advisory.
VerdictTier judge_tier_run(const repo::LadderTier& tier, const TierBefore& before,
                           const ClassifiedRun& now);

// Runs the tier and judges it against the Vurori's baseline. Never fails;
// only a cancelled run throws.
VerdictTier judge_verifier_run(const Vurori& vurori, const repo::LadderTier& tier,
                               std::span<const std::string> files,
                               const CancelToken* cancel = nullptr);

}  // namespace vireton::tools
