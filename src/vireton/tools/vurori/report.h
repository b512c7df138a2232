#pragma once
// Every text a verification is shown as, in one place: a tier's own lines
// (what a judgement found), the one-line summary for people and logs, the
// ending of a run, the message the model reads, what the judge is told and
// what `verify` prints. Each names the first tier that refused the change.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/repo/dededa/language.h"
#include "vireton/tools/sandbox/sandbox.h"
#include "vireton/tools/vurori/diagnostics.h"
#include "vireton/tools/vurori/pytest_report.h"
#include "vireton/tools/vurori/records.h"
#include "vireton/tools/vurori/test_outcomes.h"
#include "vireton/tools/vurori/verdict.h"

namespace vireton::tools {

// --- A tier's verdict, worded from its judgement ---
//
// Each word_ function takes its tier's state from judge_tier_state and
// only words it.

// A test tier judged test by test: failed for what broke, not verified for
// what is held back by how things were before, passed otherwise. A run
// that verified nothing (no test passed) is not verified where nothing did
// before either, and unverifiable without a run before. Where the tier's
// run before is unknown (lost, no verdict), nothing is the change's: what
// fails is named and held back. `tally` words a pytest run's counts, where
// there is one.
VerdictTier word_test_tier(const repo::LadderTier& tier, const TestJudgement& judgement,
                           const TierBefore& before, bool verified_any,
                           const std::optional<PytestTally>& tally, const SandboxOutput& out);

// A diagnostic tier (cargo's JSON diagnostics, or the lines of a tool that
// name a file): new errors are broken; a failing run whose every error was
// reported before, or that has no error it can read, fails as before when
// the tier failed the same way before, and is broken otherwise; lines it
// cannot read that it did not print before (`new_unread`) are named and
// kept in its new_output when it fails. An advisory tier passes what is
// not new.
VerdictTier word_diagnostic_tier(const repo::LadderTier& tier, const DiagnosticFindings& found,
                                 const TierBefore& before,
                                 const std::vector<std::string_view>& new_unread,
                                 const SandboxOutput& out);

// An advisory tier without diagnostics of its own: passed, whatever its
// exit status, showing its output.
VerdictTier word_advisory_tier(const repo::LadderTier& tier, const SandboxOutput& out);

// A verifier that could not start: skipped when it is not required;
// otherwise unverifiable, or not verified when the tier gave no verdict
// before the change either (or its baseline was lost), as no change could
// have reached one.
VerdictTier word_not_started(const repo::LadderTier& tier, std::string_view reason,
                             const TierBefore& before);

// A run that gave no verdict (`reason`, the output following it):
// unverifiable, or not verified when the tier gave none before the change
// either, or its baseline was lost.
VerdictTier word_no_verdict(const repo::LadderTier& tier, std::string reason,
                            const TierBefore& before, const SandboxOutput& out);

// A tier that gave no verdict on the change; the output follows the reason.
VerdictTier word_unverifiable(const repo::LadderTier& tier, std::string reason,
                              const SandboxOutput& out);
// A tier that ran out of time (`reason` says after how long): it fails,
// unless the tier gave no verdict before the change either, or its
// baseline was lost.
VerdictTier word_timed_out(const repo::LadderTier& tier, std::string reason,
                           const TierBefore& before);
// A scoped tier with no changed file in its scope; one whose verifier
// could not start before the change either is named as not installed.
VerdictTier word_nothing_to_check(const repo::LadderTier& tier, const TierBefore& before);

// Processes the task's runs started that could not be ended
// ("4711 (python3)"): they may still change what was checked, so nothing is
// verified, and no change of the model's could end them.
VerdictTier word_survivors(std::string_view described);

// The ladder itself could not run (`error` says why): nothing was checked.
VerdictTier word_verify_failed(std::string_view error);

// The model-judgement tier: its verdict and reason; no verdict skips it.
VerdictTier word_judge_tier(std::string reason, std::optional<bool> passed);

// --- A whole verification ---

// "FAILED at {label} (tier {n})", followed by "; {state}: {reason}" when
// its state has a word of its own ("unverifiable"); the preview line ("syntax only \u2014
// the compiler, linter and tests cannot see unwritten changes"); or
// "passed {n}
// tier(s): {labels}" with the skipped tiers after it by reason, " (2
// skipped, not installed: ruff; nothing to check: mypy)". A tier that is
// not verified is neither.
std::string render_verification_report(const VerificationReport& report);

// Whether a tier past the syntax and integrity tiers passed: the report
// checked the code itself.
bool report_checked_code(const VerificationReport& report);

// Whether a report verifies the change, the one rule the ending, the
// journal and the judge's brief go by: it passed, is no preview, checked
// the code, was judged against the baseline when its mission took one,
// and no tier holds "verified" back (one held back by how things were
// before, a judge without a verdict).
bool report_verified(const VerificationReport& report);

// What a run's ending says of its verification: "never reached
// verification"; the summary, with "; {what failed}" for a failed tier and
// "; {what holds it back}" for a passing one: "still failing from before:
// {names}", "not run after the change: {ids}", "failing now, not reached
// before the change: {ids}", "{label} (tier {n}): {reason}", and that tests
// could not be compared with before when the baseline was lost, each kind
// once, joined by "; ".
std::string render_verification_ending(const std::optional<VerificationReport>& report);
std::string render_verification_ending(const VerificationReport& report);

// What `verify` prints: a line per tier, "[{mark}] tier {n} \u2014 {label}"
// with its state's mark ("PASS", "FAIL", "NOT VERIFIED", "SKIP"), the
// detail after each that ran and did not pass, then the summary line,
// followed for a passing report by what holds it back.
std::string render_verification_lines(const VerificationReport& report);

// The text a `verify` call answers the model with, and the message that
// sends a refused final answer back.
std::string render_verify_tool_result(const VerificationReport& report);

// What the judge is told of the checks that ran before it.
std::string render_judge_checks(const VerificationReport& report);

}  // namespace vireton::tools
