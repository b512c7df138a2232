#include "vireton/tools/vurori/report.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vireton::tools {
namespace {

VerdictTier tier(std::uint8_t n, std::string label, bool passed, bool skipped = false,
                 bool preexisting = false, std::string detail = "d") {
  VerdictTier t;
  t.tier = n;
  t.label = std::move(label);
  t.passed = passed;
  t.skipped = skipped;
  t.preexisting = preexisting;
  t.detail = std::move(detail);
  return t;
}

TEST(VuroriRecords, OnlyATierThatIsNeitherSkippedNorPreexistingFails) {
  EXPECT_TRUE(tier_failed(tier(1, "t", false)));
  EXPECT_FALSE(tier_failed(tier(1, "t", true)));
  EXPECT_FALSE(tier_failed(tier(1, "t", false, /*skipped=*/true)));
  EXPECT_FALSE(tier_failed(tier(1, "t", false, false, /*preexisting=*/true)));
}

TEST(VuroriReport, SummaryAndToolResultNameTheFirstFailedTier) {
  VerificationReport r;
  r.tiers = {tier(0, "syntax", true), tier(1, "cargo check", false, false, false,
                                            "1 error(s):\nsrc/lib.rs:2: mismatched types\n")};
  r.reached = 1;
  EXPECT_EQ(render_verification_report(r), "FAILED at cargo check (tier 1)");
  EXPECT_EQ(render_verify_tool_result(r),
            "Verification FAILED at `cargo check`.\n\n"
            "1 error(s):\nsrc/lib.rs:2: mismatched types\n"
            "\n\nFix this before continuing.");

  // A judge tier appended after a failure elsewhere: the first one is named.
  r.tiers.push_back(tier(4, "constitution", false));
  EXPECT_EQ(render_verification_report(r), "FAILED at cargo check (tier 1)");
}

// A verifier that gave no verdict: the summary says why, in its first line,
// since people see only the summary.
TEST(VuroriReport, SummaryOfATierWithoutAVerdictGivesTheReason) {
  struct Case {
    std::string detail;
    std::string summary;
  };
  const Case cases[] = {
      {"UNVERIFIABLE: required verifier `/venv/bin/python3` could not run: No module named pytest",
       "FAILED at pytest (tier 3); unverifiable: required verifier `/venv/bin/python3` could not "
       "run: No module named pytest"},
      {"UNVERIFIABLE: `pytest` printed more than 9 bytes on one output stream, so its result "
       "cannot be judged\nmore",
       "FAILED at pytest (tier 3); unverifiable: `pytest` printed more than 9 bytes on one output "
       "stream, so its result cannot be judged"},
      // Only the prefix the verifier writes counts.
      {"1 failed\nUNVERIFIABLE: no", "FAILED at pytest (tier 3)"},
      {"unverifiable: no", "FAILED at pytest (tier 3)"},
  };
  for (const Case& c : cases) {
    VerificationReport r;
    r.tiers = {tier(0, "syntax", true), tier(3, "pytest", false, false, false, c.detail)};
    EXPECT_EQ(render_verification_report(r), c.summary) << c.detail;
    // The model reads the whole detail as before.
    EXPECT_EQ(render_verify_tool_result(r),
              "Verification FAILED at `pytest`.\n\n" + c.detail + "\n\nFix this before continuing.");
  }
}

TEST(VuroriReport, SyntaxStopRendersTheSyntaxDetail) {
  VerificationReport r;
  r.tiers = {tier(0, "syntax", false, false, false, "syntax errors in: a.py, b.py")};
  EXPECT_EQ(render_verification_report(r), "FAILED at syntax (tier 0)");
  EXPECT_EQ(render_verify_tool_result(r),
            "Verification FAILED at `syntax`.\n\nsyntax errors in: a.py, b.py\n\n"
            "Fix this before continuing.");
}

TEST(VuroriReport, PassedSummaryListsRanAndSkippedTiers) {
  VerificationReport r;
  r.passed = true;
  r.tiers = {tier(0, "syntax", true), tier(0, "suite integrity", true),
             tier(1, "cargo check", true),
             tier(2, "clippy", true, /*skipped=*/true, false,
                  "skipped: could not run `cargo`: No such file or directory")};
  EXPECT_EQ(render_verification_report(r),
            "passed 3 tier(s): syntax, suite integrity, cargo check "
            "(1 skipped, not installed: clippy)");
  EXPECT_EQ(render_verify_tool_result(r),
            "Verification passed: passed 3 tier(s): syntax, suite integrity, cargo check "
            "(1 skipped, not installed: clippy).");
  EXPECT_EQ(render_verification_report(VerificationReport{}), "passed 0 tier(s): ");
}

// Only a tier that passed is listed as passed: one still failing from
// before is left to the caller to name, and each skipped tier is listed
// under the reason it did not run.
TEST(VuroriReport, PassedSummarySaysWhatEachTierDid) {
  const VerdictTier not_installed =
      tier(1, "ruff", true, true, false, "skipped: could not run `python3`: No module named ruff");
  const VerdictTier mypy_idle = tier(2, "mypy", true, true, false, "skipped: no .py file changed");
  const VerdictTier ruff_idle = tier(1, "ruff", true, true, false, "skipped: no .py file changed");
  const VerdictTier old_failure = tier(3, "pytest", false, false, true);
  struct Case {
    std::vector<VerdictTier> tiers;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {{tier(0, "syntax", true), mypy_idle, old_failure, tier(4, "constitution", true)},
       "passed 2 tier(s): syntax, constitution (1 skipped, nothing to check: mypy)"},
      {{tier(0, "syntax", true), ruff_idle, mypy_idle, tier(3, "pytest", true)},
       "passed 2 tier(s): syntax, pytest (2 skipped, nothing to check: ruff, mypy)"},
      {{tier(0, "syntax", true), not_installed, mypy_idle, tier(3, "pytest", true),
        tier(4, "constitution", true, true, false, "judge gave no boolean verdict: unsure")},
       "passed 2 tier(s): syntax, pytest (3 skipped, not installed: ruff; nothing to check: "
       "mypy; no verdict: constitution)"},
      // An advisory tier that failed only as before passed.
      {{tier(0, "syntax", true), tier(2, "clippy", true, false, true)},
       "passed 2 tier(s): syntax, clippy"},
      {{tier(0, "syntax", true), old_failure}, "passed 1 tier(s): syntax"},
  };
  for (const Case& c : cases) {
    VerificationReport r;
    r.passed = true;
    r.tiers = c.tiers;
    EXPECT_EQ(render_verification_report(r), c.summary);
    EXPECT_EQ(render_verify_tool_result(r), "Verification passed: " + c.summary + ".");
  }
}

TEST(VuroriReport, VerifyLinesMarkSkippedTiersAndShowWhatFailed) {
  VerificationReport r;
  r.passed = true;
  r.tiers = {tier(0, "syntax", true, false, false, "1 file(s) parse cleanly"),
             tier(1, "ruff", true, true, false,
                  "skipped: could not run `python3`: No module named ruff"),
             tier(2, "mypy", true, true, false, "skipped: no .py file changed"),
             tier(3, "pytest", false, false, true, "already failing before this change")};
  EXPECT_EQ(render_verification_lines(r),
            "[PASS] tier 0 \u2014 syntax\n"
            "[SKIP] tier 1 \u2014 ruff\n"
            "[SKIP] tier 2 \u2014 mypy\n"
            "[FAIL] tier 3 \u2014 pytest\n"
            "\nalready failing before this change\n\n"
            "passed 1 tier(s): syntax (2 skipped, not installed: ruff; nothing to check: mypy)\n");

  r.passed = false;
  r.tiers = {tier(0, "syntax", true), tier(1, "go build", false, false, false, "./a.go:1: x")};
  EXPECT_EQ(render_verification_lines(r),
            "[PASS] tier 0 \u2014 syntax\n"
            "[FAIL] tier 1 \u2014 go build\n"
            "\n./a.go:1: x\n\n"
            "FAILED at go build (tier 1)\n");
}

TEST(VuroriReport, PreviewTexts) {
  VerificationReport r;
  r.preview = true;
  r.passed = true;
  r.tiers = {tier(0, "syntax", true, false, false, "2 staged file(s) parse cleanly")};
  EXPECT_EQ(render_verification_report(r), "syntax only \u2014 cargo cannot see unwritten changes");
  EXPECT_EQ(render_verify_tool_result(r),
            "Syntax check passed (syntax only \u2014 cargo cannot see unwritten changes). Nothing "
            "was written to disk, so the compiler, linter and tests could not run \u2014 this is "
            "a preview, not verification.");

  // A failed preview reads like any failure.
  r.passed = false;
  r.tiers = {tier(0, "syntax", false, false, false, "syntax errors in staged: a.rs")};
  EXPECT_EQ(render_verification_report(r), "FAILED at syntax (tier 0)");
  EXPECT_EQ(render_verify_tool_result(r),
            "Verification FAILED at `syntax`.\n\nsyntax errors in staged: a.rs\n\n"
            "Fix this before continuing.");
}

}  // namespace
}  // namespace vireton::tools
