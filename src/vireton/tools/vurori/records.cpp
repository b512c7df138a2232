/*
 * Keeps the state of a run's baseline and the meaning of each tier state. A BaselineStatus moves
 * between its stands through take and lose, and why_not_compared gives the ladder its reason for
 * marking a report's baseline as lost. The tier questions below all read one row of a single
 * table, so a state's verdict, tag and marks are decided in one place.
 */
#include "vireton/tools/vurori/records.h"

#include <iterator>
#include <memory>
#include <utility>

#include "vireton/tools/sandbox/python_caches.h"

namespace vireton::tools {

// Settings other than `offline` keep SandboxPolicy's defaults.
SandboxPolicy verifier_sandbox_policy() {
  SandboxPolicy policy;
  policy.offline = true;
  return policy;
}

// capture_baseline does nothing in this stand, since it acts only on to_take; the originals are
// kept here until the baseline is taken.
BaselineStatus BaselineStatus::to_take_again(OriginalFiles originals) {
  BaselineStatus status;
  status.stand_ = Stand::to_take_again;
  status.originals_ = std::move(originals);
  return status;
}

BaselineStatus BaselineStatus::lost(std::string why) {
  BaselineStatus status;
  status.lose(std::move(why));
  return status;
}

std::optional<std::string> BaselineStatus::why_not_compared() const {
  switch (stand_) {
    case Stand::lost: return why_;
    case Stand::to_take_again: return "the resumed mission's baseline is taken again when it runs";
    // Neither stand gives a reason, so a ladder run before any capture is not reported as having
    // lost its baseline.
    case Stand::to_take:
    case Stand::taken: break;
  }
  return std::nullopt;
}

// Replaces any earlier baseline and clears the reason of an earlier loss; `originals_` stays as it
// was.
void BaselineStatus::take(TakenBaseline baseline) {
  stand_ = Stand::taken;
  taken_ = std::move(baseline);
  why_.clear();
}

void BaselineStatus::lose(std::string why) {
  stand_ = Stand::lost;
  // Dropped so that no later run compares against a baseline that is declared lost.
  taken_.reset();
  why_ = std::move(why);
}

Vurori make_vurori(std::filesystem::path root, SandboxPolicy policy, bool census_enabled) {
  Vurori v;
  v.root = std::move(root);
  v.sandbox_policy = std::move(policy);
  // A caller's own caches are kept; new ones are made only when the policy brings none. Being held
  // by a shared pointer, they are shared by copies of the policy.
  if (!v.sandbox_policy.session_python_caches) {
    v.sandbox_policy.session_python_caches = std::make_shared<SessionPythonCaches>();
  }
  v.census_enabled = census_enabled;
  return v;
}

namespace {

using S = TierState;

// A judge that gave no verdict passed nothing; a linter that was not
// installed, or had nothing to check, is kept as passed by the records of
// a tier's boolean, as it always was.
constexpr TierStateMeaning kTierStates[] = {
    // state                    refuses holds  skipped passed tag, mark, ending, skip
    {S::passed,                   false, false, false, true,  "passed", "PASS", "", ""},
    {S::failed,                   true,  false, false, false, "failed", "FAIL", "", ""},
    {S::unverifiable,             true,  false, false, false, "unverifiable", "FAIL",
     "unverifiable", ""},
    {S::not_verified,             false, true,  false, false, "not verified", "NOT VERIFIED", "",
     ""},
    {S::skipped_not_installed,    false, false, true,  true,  "skipped, not installed", "SKIP", "",
     "not installed"},
    {S::skipped_nothing_to_check, false, false, true,  true,  "skipped, nothing to check", "SKIP",
     "", "nothing to check"},
    {S::skipped_no_verdict,       false, true,  true,  false, "skipped, no verdict", "SKIP", "",
     "no verdict"},
};

// Each state's row at its own index, every state once.
constexpr bool rows_in_order() {
  // Swapping the first two rows would put `failed`, value 1, at index 0 and return false, which
  // stops the build.
  for (std::size_t i = 0; i < std::size(kTierStates); ++i) {
    if (static_cast<std::size_t>(kTierStates[i].state) != i) return false;
  }
  // Catches a missing last row, which the loop cannot see. It takes skipped_no_verdict as the last
  // state, so a state added after it needs this line changed too.
  return std::size(kTierStates) == static_cast<std::size_t>(S::skipped_no_verdict) + 1;
}
static_assert(rows_in_order());

}  // namespace

// Indexes without a range check: the value must be one of the enumerators, which rows_in_order
// ties to their rows.
const TierStateMeaning& tier_state_meaning(TierState state) {
  return kTierStates[static_cast<std::size_t>(state)];
}

// True for `failed` and `unverifiable`; the ladder stops at the first such tier.
bool tier_failed(const VerdictTier& tier) { return tier_state_meaning(tier.state).refuses; }

// True for `not_verified` and `skipped_no_verdict`, which do not stop the ladder.
bool tier_holds_back(const VerdictTier& tier) { return tier_state_meaning(tier.state).holds_back; }

bool tier_skipped(const VerdictTier& tier) { return tier_state_meaning(tier.state).skipped; }

// Not the opposite of tier_failed: `not_verified` is neither, while a linter that was not
// installed is both skipped and passed.
bool tier_recorded_passed(const VerdictTier& tier) { return tier_state_meaning(tier.state).passed; }

std::string_view tier_state_name(TierState state) { return tier_state_meaning(state).tag; }

// The tier number is widened to unsigned because a stream prints an 8-bit integer as a character.
std::ostream& operator<<(std::ostream& os, const VerdictTier& t) {
  return os << "VerdictTier{tier " << static_cast<unsigned>(t.tier) << ", \"" << t.label << "\", "
            << tier_state_name(t.state) << ", reason \"" << t.reason << "\", detail \"" << t.detail
            << "\"}";
}

std::ostream& operator<<(std::ostream& os, const VerificationReport& r) {
  os << "VerificationReport{passed " << r.passed << ", preview " << r.preview << ", reached "
     << static_cast<unsigned>(r.reached) << ", tiers [";
  for (const VerdictTier& t : r.tiers) os << "\n  " << t;
  return os << "]}";
}

}  // namespace vireton::tools
