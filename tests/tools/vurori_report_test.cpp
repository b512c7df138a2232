/*
 * Pins, by exact strings and truth tables, how the outcome of a verification run is judged and
 * worded. `tier` and `held` build single tier records, the tests put them into a
 * `VerificationReport` by hand, and the renderers turn that report into a summary, an ending, a
 * tool result, marked lines and a note for the judge. No verifier runs here, so the fields a test
 * sets are the whole input. The texts nest: the ending extends the summary, and the tool result of
 * a passed run wraps the ending, so one changed word can break several expectations.
 */
#include "vireton/tools/vurori/report.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vireton::tools {
namespace {

using S = TierState;

// `detail` comes before `reason` in the parameters, and both are strings, so swapped arguments
// still compile. The two are rendered in different places: the detail in the tool result and the
// lines, the reason in the summary or the ending.
VerdictTier tier(std::uint8_t n, std::string label, TierState state, std::string detail = "d",
                 std::string reason = "") {
  VerdictTier t;
  t.tier = n;
  t.label = std::move(label);
  t.state = state;
  t.reason = std::move(reason);
  t.detail = std::move(detail);
  return t;
}

// Builds a tier that holds "verified" back without failing the report. The ending names what is in
// `failing_before` and `not_run`, and falls back to `reason` when both lists are empty. The
// default "r" is therefore a probe: it would show up in an expected ending if the reason were
// printed beside the names.
VerdictTier held(std::uint8_t n, std::string label, std::vector<std::string> failing_before,
                 std::vector<std::string> not_run = {}, std::string reason = "r") {
  VerdictTier t = tier(n, std::move(label), S::not_verified, "d", std::move(reason));
  t.failing_before = std::move(failing_before);
  t.not_run = std::move(not_run);
  return t;
}

// What each state means: whether it refuses the change, holds "verified"
// back, did not run, what the records of a tier's boolean (the trace's,
// serve's `passed`) keep, and its tag. A judge without a verdict passed
// nothing; a linter not installed or with nothing to check is recorded as
// passed, as it always was.
TEST(VuroriRecords, EachTierStateMeansOneThing) {
  // One row per state, with the columns in the order of the predicates checked below. The
  // predicates overlap: `skipped_no_verdict` both holds back and counts as skipped, so code that
  // treats the two as exclusive would misread a judge that gave no verdict.
  const struct {
    TierState state;
    bool refuses;
    bool holds_back;
    bool skipped;
    bool recorded_passed;
    const char* tag;
  } cases[] = {
      {S::passed, false, false, false, true, "passed"},
      {S::failed, true, false, false, false, "failed"},
      {S::unverifiable, true, false, false, false, "unverifiable"},
      {S::not_verified, false, true, false, false, "not verified"},
      {S::skipped_not_installed, false, false, true, true, "skipped, not installed"},
      {S::skipped_nothing_to_check, false, false, true, true, "skipped, nothing to check"},
      {S::skipped_no_verdict, false, true, true, false, "skipped, no verdict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const VerdictTier t = tier(1, "t", c.state);
    EXPECT_EQ(tier_failed(t), c.refuses);
    EXPECT_EQ(tier_holds_back(t), c.holds_back);
    EXPECT_EQ(tier_skipped(t), c.skipped);
    EXPECT_EQ(tier_recorded_passed(t), c.recorded_passed);
    EXPECT_EQ(tier_state_name(c.state), c.tag);
  }
}

// "Verified" is one rule: a report that passed, is no preview, checked the
// code past the syntax tier, kept its baseline, and has no tier holding it
// back.
TEST(VuroriReport, VerifiedIsOneRule) {
  const VerdictTier syntax = tier(0, "syntax", S::passed);
  const VerdictTier pytest = tier(3, "pytest", S::passed);
  // The defaults describe a passed, complete report that is still not verified. A row that leaves
  // out its last fields therefore expects false, and a row expecting true must spell out all four
  // flags.
  struct Case {
    const char* what;
    std::vector<VerdictTier> tiers;
    bool passed = true;
    bool preview = false;
    bool lost = false;
    bool verified = false;
  };
  // Each refused row breaks one part of the rule. "syntax alone" and "a linter not installed" both
  // hold a skipped tier. The first is refused because nothing past tier 0 passed, the second is
  // verified because pytest did, so a skip neither counts as a check nor stands in the way of one.
  const std::vector<Case> cases = {
      {"the tests passed", {syntax, pytest}, true, false, false, true},
      {"a failure", {syntax, tier(3, "pytest", S::failed)}, false},
      {"syntax alone", {syntax, tier(1, "ruff", S::skipped_nothing_to_check)}},
      {"a preview", {syntax, pytest}, true, true},
      {"the baseline lost", {syntax, pytest}, true, false, true},
      {"a tier held back", {syntax, tier(1, "ruff", S::not_verified), pytest}},
      {"a judge without a verdict",
       {syntax, pytest, tier(4, "constitution", S::skipped_no_verdict)}},
      {"a linter not installed", {syntax, tier(1, "ruff", S::skipped_not_installed), pytest}, true,
       false, false, true},
  };
  for (const Case& c : cases) {
    VerificationReport r;
    r.tiers = c.tiers;
    r.passed = c.passed;
    r.preview = c.preview;
    r.baseline_lost = c.lost;
    EXPECT_EQ(report_verified(r), c.verified) << c.what;
  }
}

TEST(VuroriReport, SummaryAndToolResultNameTheFirstFailedTier) {
  // `passed` is left at its default here, as it is in the empty report rendered at the end of the
  // passed-summary test. One reads FAILED and the other "passed 0 tier(s)", so the summary follows
  // the states of the tiers, not that flag.
  VerificationReport r;
  r.tiers = {tier(0, "syntax", S::passed),
             tier(1, "cargo check", S::failed, "1 error(s):\nsrc/lib.rs:2: mismatched types\n",
                  "new since the change: src/lib.rs:2: mismatched types")};
  r.reached = 1;
  EXPECT_EQ(render_verification_report(r), "FAILED at cargo check (tier 1)");
  // The detail is inserted as it stands. Its own final newline is followed by the two that the
  // closing sentence brings, which is why three newlines come before "Fix this".
  EXPECT_EQ(render_verify_tool_result(r),
            "Verification FAILED at `cargo check`.\n\n"
            "1 error(s):\nsrc/lib.rs:2: mismatched types\n"
            "\n\nFix this before continuing.");

  // The ending says why, once.
  EXPECT_EQ(render_verification_ending(r),
            "FAILED at cargo check (tier 1): new since the change: src/lib.rs:2: mismatched types");

  // A judge tier appended after a failure elsewhere: the first one is named.
  r.tiers.push_back(tier(4, "constitution", S::failed));
  EXPECT_EQ(render_verification_report(r), "FAILED at cargo check (tier 1)");
}

// A verifier that gave no verdict: the summary says why, in its first line,
// since people see only the summary.
TEST(VuroriReport, SummaryOfATierWithoutAVerdictGivesTheReason) {
  const std::string reasons[] = {
      "required verifier `/venv/bin/python3` could not run: No module named pytest",
      "`pytest` printed more than 9 bytes on one output stream, so its result cannot be judged",
  };
  for (const std::string& reason : reasons) {
    VerificationReport r;
    // The detail repeats the reason between a prefix and further text, so a summary cut from the
    // detail instead of taken from `reason` would not match.
    const std::string detail = "UNVERIFIABLE: " + reason + "\n\nmore";
    r.tiers = {tier(0, "syntax", S::passed), tier(3, "pytest", S::unverifiable, detail, reason)};
    EXPECT_EQ(render_verification_report(r), "FAILED at pytest (tier 3); unverifiable: " + reason);
    // The ending equals the summary here, because the summary of an unverifiable tier already
    // holds the reason. For a plainly failed tier the summary leaves the reason out and the ending
    // adds it.
    EXPECT_EQ(render_verification_ending(r), "FAILED at pytest (tier 3); unverifiable: " + reason);
    // The model reads the whole detail.
    EXPECT_EQ(render_verify_tool_result(r),
              "Verification FAILED at `pytest`.\n\n" + detail + "\n\nFix this before continuing.");
  }
  // Only the state says a tier gave no verdict, never its text.
  VerificationReport r;
  // The misleading detail and the filled reason are both deliberate: a `failed` state must keep
  // the "unverifiable" wording and the reason out of the summary.
  r.tiers = {tier(3, "pytest", S::failed, "UNVERIFIABLE: no", "broken by the change: t.py::a")};
  EXPECT_EQ(render_verification_report(r), "FAILED at pytest (tier 3)");
}

TEST(VuroriReport, SyntaxStopRendersTheSyntaxDetail) {
  VerificationReport r;
  r.tiers = {tier(0, "syntax", S::failed, "syntax errors in: a.py, b.py")};
  EXPECT_EQ(render_verification_report(r), "FAILED at syntax (tier 0)");
  EXPECT_EQ(render_verify_tool_result(r),
            "Verification FAILED at `syntax`.\n\nsyntax errors in: a.py, b.py\n\n"
            "Fix this before continuing.");
}

TEST(VuroriReport, PassedSummaryListsRanAndSkippedTiers) {
  VerificationReport r;
  r.passed = true;
  // Two records share tier number 0, and both are counted and named: the 3 in the summary is a
  // count of records that passed, not of distinct tier numbers. The detail of the skipped tier
  // appears in neither text.
  r.tiers = {tier(0, "syntax", S::passed), tier(0, "suite integrity", S::passed),
             tier(1, "cargo check", S::passed),
             tier(2, "clippy", S::skipped_not_installed,
                  "skipped: could not run `cargo`: No such file or directory")};
  EXPECT_EQ(render_verification_report(r),
            "passed 3 tier(s): syntax, suite integrity, cargo check "
            "(1 skipped, not installed: clippy)");
  EXPECT_EQ(render_verify_tool_result(r),
            "Verification passed: passed 3 tier(s): syntax, suite integrity, cargo check "
            "(1 skipped, not installed: clippy).");
  // With no tiers the list of names is empty, and the space after the colon stays.
  EXPECT_EQ(render_verification_report(VerificationReport{}), "passed 0 tier(s): ");
}

// Only a tier that passed is listed as passed: one not verified is named
// after the summary, and each skipped tier is listed under the reason it
// did not run.
TEST(VuroriReport, PassedSummarySaysWhatEachTierDid) {
  const VerdictTier not_installed = tier(1, "ruff", S::skipped_not_installed);
  const VerdictTier mypy_idle = tier(2, "mypy", S::skipped_nothing_to_check);
  const VerdictTier ruff_idle = tier(1, "ruff", S::skipped_nothing_to_check);
  const VerdictTier old_failure = held(3, "pytest", {"t.py::a"});
  // `ending` holds only what is appended to the summary, including its leading "; ". The loop
  // builds the longer texts from these two parts.
  struct Case {
    std::vector<VerdictTier> tiers;
    std::string summary;
    std::string ending;
    bool verified;
  };
  // Skipped tiers are counted together but grouped by reason: two idle linters give "2 skipped,
  // nothing to check: ruff, mypy", while three tiers skipped for three reasons give one count and
  // three groups parted by semicolons. Held tiers enter neither the passed count nor the skipped
  // one. Names of one kind are merged across tiers, so ruff and pytest share a single "still
  // failing from before".
  const std::vector<Case> cases = {
      {{tier(0, "syntax", S::passed), mypy_idle, old_failure, tier(4, "constitution", S::passed)},
       "passed 2 tier(s): syntax, constitution (1 skipped, nothing to check: mypy)",
       "; still failing from before: t.py::a",
       false},
      {{tier(0, "syntax", S::passed), ruff_idle, mypy_idle, tier(3, "pytest", S::passed)},
       "passed 2 tier(s): syntax, pytest (2 skipped, nothing to check: ruff, mypy)",
       "",
       true},
      // A judge without a verdict verified nothing, though nothing holds it
      // back.
      {{tier(0, "syntax", S::passed), not_installed, mypy_idle, tier(3, "pytest", S::passed),
        tier(4, "constitution", S::skipped_no_verdict)},
       "passed 2 tier(s): syntax, pytest (3 skipped, not installed: ruff; nothing to check: "
       "mypy; no verdict: constitution)",
       "",
       false},
      // Each kind of hold is named once, across tiers; a tier without
      // names gives its reason.
      {{tier(0, "syntax", S::passed), held(1, "ruff", {"ruff (tier 1)"}),
        held(3, "pytest", {"t.py::a"}, {"t.py::gone"})},
       "passed 1 tier(s): syntax",
       "; still failing from before: ruff (tier 1), t.py::a; not run after the change: "
       "t.py::gone",
       false},
      {{tier(0, "syntax", S::passed), held(3, "pytest", {}, {}, "no tests: 0 ran, as before")},
       "passed 1 tier(s): syntax",
       "; pytest (tier 3): no tests: 0 ran, as before",
       false},
      // Processes a run left: nothing is verified, and why is said.
      {{word_survivors("4711 (python3)"), tier(0, "syntax", S::passed)},
       "passed 1 tier(s): syntax",
       "; processes left (tier 0): processes the task's runs started could not be ended: 4711 "
       "(python3)",
       false},
  };
  for (const Case& c : cases) {
    VerificationReport r;
    r.passed = true;
    r.tiers = c.tiers;
    EXPECT_EQ(render_verification_report(r), c.summary);
    EXPECT_EQ(render_verification_ending(r), c.summary + c.ending);
    EXPECT_EQ(report_verified(r), c.verified) << c.summary;
    EXPECT_EQ(render_verify_tool_result(r), "Verification passed: " + c.summary + c.ending + ".");
    // `substr(2)` drops the leading "; " so that the holds read as a sentence. The choice depends
    // on the ending alone: with a judge that gave no verdict the ending is empty, and the judge is
    // told that the checks pass although `report_verified` is false.
    EXPECT_EQ(render_judge_checks(r),
              c.ending.empty() ? "The compiler, linter and tests already pass."
                               : "What they could not verify: " + c.ending.substr(2) +
                                     ". Everything else the compiler, linter and tests check "
                                     "passes.");
  }
  // An absent report is a case of its own, distinct from a report without tiers, which still
  // renders as "passed 0 tier(s)".
  EXPECT_EQ(render_verification_ending(std::nullopt), "never reached verification");
}

TEST(VuroriReport, VerifyLinesMarkSkippedTiersAndShowWhatFailed) {
  VerificationReport r;
  r.passed = true;
  VerdictTier old = held(3, "pytest", {"t.py::a"});
  // Replaces the default detail because the lines print the detail of a held tier. The passed and
  // skipped tiers also carry details, and none of those may appear.
  old.detail = "still failing from before: t.py::a";
  r.tiers = {tier(0, "syntax", S::passed, "1 file(s) parse cleanly"),
             tier(1, "ruff", S::skipped_not_installed,
                  "skipped: could not run `python3`: No module named ruff"),
             tier(2, "mypy", S::skipped_nothing_to_check, "skipped: no .py file changed"), old};
  // The order is one marked line per tier, then the detail of the tier that needs attention
  // between blank lines, then the ending. The hold shows up twice, once as the detail and once in
  // the ending.
  EXPECT_EQ(render_verification_lines(r),
            "[PASS] tier 0 \u2014 syntax\n"
            "[SKIP] tier 1 \u2014 ruff\n"
            "[SKIP] tier 2 \u2014 mypy\n"
            "[NOT VERIFIED] tier 3 \u2014 pytest\n"
            "\nstill failing from before: t.py::a\n\n"
            "passed 1 tier(s): syntax (2 skipped, not installed: ruff; nothing to check: mypy); "
            "still failing from before: t.py::a\n");

  // The same layout serves a failure: only the marker and the last line change.
  r.passed = false;
  r.tiers = {tier(0, "syntax", S::passed), tier(1, "go build", S::failed, "./a.go:1: x")};
  EXPECT_EQ(render_verification_lines(r),
            "[PASS] tier 0 \u2014 syntax\n"
            "[FAIL] tier 1 \u2014 go build\n"
            "\n./a.go:1: x\n\n"
            "FAILED at go build (tier 1)\n");
}

TEST(VuroriReport, PreviewTexts) {
  VerificationReport r;
  // `preview` replaces the usual "passed 1 tier(s): syntax" even though the one tier passed, so a
  // preview cannot be read as a verified run.
  r.preview = true;
  r.passed = true;
  r.tiers = {tier(0, "syntax", S::passed, "2 staged file(s) parse cleanly")};
  // Whatever the language: cargo is not Python's.
  EXPECT_EQ(render_verification_report(r),
            "syntax only \u2014 the compiler, linter and tests cannot see unwritten changes");
  EXPECT_EQ(render_verify_tool_result(r),
            "Syntax check passed (syntax only \u2014 the compiler, linter and tests cannot see "
            "unwritten changes). Nothing was written to disk, so the compiler, linter and tests "
            "could not run \u2014 this is a preview, not verification.");

  // A failed preview reads like any failure.
  r.passed = false;
  r.tiers = {tier(0, "syntax", S::failed, "syntax errors in staged: a.rs")};
  EXPECT_EQ(render_verification_report(r), "FAILED at syntax (tier 0)");
  EXPECT_EQ(render_verify_tool_result(r),
            "Verification FAILED at `syntax`.\n\nsyntax errors in staged: a.rs\n\n"
            "Fix this before continuing.");
}

}  // namespace
}  // namespace vireton::tools
