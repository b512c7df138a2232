// The one judgement of a tier's state from how it ended before the change
// and what its run shows after it.

#include "vireton/tools/vurori/verdict.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vireton::tools {
namespace {

using S = TierState;

// What is known of the tier before the change.
TierBefore known(std::optional<TierEnding> ending, bool lost = false) {
  TierBefore before;
  before.lost = lost;
  before.ending = std::move(ending);
  return before;
}

TierEnding ended(RunEnd end, std::optional<std::int32_t> status = std::nullopt) {
  return TierEnding{.end = end, .exit_status = status, .why = ""};
}

// Each way the tier ended before the change, against each way its run
// ends now. Nothing known before (lost, or no verdict then) never refuses:
// it holds back. A run that verified nothing is unverifiable only with no
// baseline at all.
TEST(TierVerdict, OneJudgementOfBeforeAndNow) {
  struct Now {
    const char* what;
    RunEnd end;
    Finding finding;
  };
  const std::vector<Now> nows = {
      {"not started", RunEnd::not_started, Finding::clean},
      {"timed out", RunEnd::timed_out, Finding::clean},
      {"no verdict", RunEnd::no_verdict, Finding::clean},
      {"clean", RunEnd::exited, Finding::clean},
      {"broken", RunEnd::exited, Finding::broken},
      {"as before", RunEnd::exited, Finding::as_before},
      {"nothing verified", RunEnd::exited, Finding::nothing_verified},
  };
  struct Row {
    const char* what;
    TierBefore before;
    // In the order of `nows`, for a required tier.
    std::vector<S> states;
  };
  const std::vector<Row> rows = {
      {"no baseline",
       known(std::nullopt),
       {S::unverifiable, S::failed, S::unverifiable, S::passed, S::failed, S::not_verified,
        S::unverifiable}},
      {"lost",
       known(std::nullopt, true),
       {S::not_verified, S::not_verified, S::not_verified, S::passed, S::not_verified,
        S::not_verified, S::not_verified}},
      {"not started",
       known(ended(RunEnd::not_started)),
       {S::not_verified, S::not_verified, S::not_verified, S::passed, S::not_verified,
        S::not_verified, S::not_verified}},
      {"timed out",
       known(ended(RunEnd::timed_out)),
       {S::not_verified, S::not_verified, S::not_verified, S::passed, S::not_verified,
        S::not_verified, S::not_verified}},
      {"no verdict",
       known(ended(RunEnd::no_verdict)),
       {S::not_verified, S::not_verified, S::not_verified, S::passed, S::not_verified,
        S::not_verified, S::not_verified}},
      {"passed",
       known(ended(RunEnd::exited, 0)),
       {S::unverifiable, S::failed, S::unverifiable, S::passed, S::failed, S::not_verified,
        S::not_verified}},
      {"failed",
       known(ended(RunEnd::exited, 1)),
       {S::unverifiable, S::failed, S::unverifiable, S::passed, S::failed, S::not_verified,
        S::not_verified}},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(row.states.size(), nows.size()) << row.what;
    for (std::size_t i = 0; i < nows.size(); ++i) {
      EXPECT_EQ(judge_tier_state(row.before, nows[i].end, nows[i].finding, true), row.states[i])
          << "before: " << row.what << ", now: " << nows[i].what;
    }
    // A verifier that is not required and could not start is skipped,
    // whatever came before.
    EXPECT_EQ(judge_tier_state(row.before, RunEnd::not_started, Finding::clean, false),
              S::skipped_not_installed)
        << row.what;
  }
}

// Failed before with a status, or with one an older baseline did not keep.
TEST(TierVerdict, FailedWithTheSameStatus) {
  EXPECT_TRUE(known(ended(RunEnd::exited, 1)).failed_with(1));
  EXPECT_FALSE(known(ended(RunEnd::exited, 2)).failed_with(1));
  EXPECT_TRUE(known(ended(RunEnd::exited)).failed_with(1));
  EXPECT_FALSE(known(ended(RunEnd::exited, 0)).failed_with(0));
  EXPECT_FALSE(known(ended(RunEnd::no_verdict)).failed_with(1));
  EXPECT_FALSE(known(std::nullopt, true).failed_with(1));
}

}  // namespace
}  // namespace vireton::tools
