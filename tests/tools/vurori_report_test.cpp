#include "vireton/tools/vurori/report.h"

#include <string>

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
             tier(1, "cargo check", true), tier(2, "clippy", true, /*skipped=*/true)};
  EXPECT_EQ(render_verification_report(r),
            "passed 3 tier(s): syntax, suite integrity, cargo check "
            "(1 skipped, not installed: clippy)");
  EXPECT_EQ(render_verify_tool_result(r),
            "Verification passed: passed 3 tier(s): syntax, suite integrity, cargo check "
            "(1 skipped, not installed: clippy).");

  // A pre-existing failure counts among the tiers that ran.
  r.tiers = {tier(0, "syntax", true), tier(3, "pytest", false, false, /*preexisting=*/true)};
  EXPECT_EQ(render_verification_report(r), "passed 2 tier(s): syntax, pytest");

  EXPECT_EQ(render_verification_report(VerificationReport{}), "passed 0 tier(s): ");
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
