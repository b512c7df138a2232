#pragma once
// The one judgement of a tier's state from how its run ended before the
// change and what its run after the change shows. Every other part words
// the state it gives; none decides one of its own.

#include <cstdint>
#include <optional>

#include "vireton/tools/vurori/records.h"
#include "vireton/tools/vurori/test_outcomes.h"

namespace vireton::tools {

// What the run before the change says of a tier, as its judgement reads
// it.
struct TierBefore {
  // The mission's baseline was not kept: nothing can be compared.
  bool lost = false;
  // How its run ended before the change; nothing without a baseline (or
  // one without the tier), where the run after it is judged alone.
  std::optional<TierEnding> ending;
  // A test tier's run, when it ran.
  const TestOutcomes* tests = nullptr;
  // The baseline it ran in, for its diagnostics and the lines it could
  // not read.
  const VuroriBaseline* baseline = nullptr;

  // Nothing is known of it: no baseline, or one without the tier.
  bool none() const { return !lost && !ending; }
  // It ran to its end before the change.
  bool ran() const { return ending && ending->end == RunEnd::exited; }
  // The mission had a baseline, but it tells nothing of how the tier
  // ended: lost, not started, timed out or no verdict.
  bool unknown() const { return lost || (ending && ending->end != RunEnd::exited); }
  // It ran and failed with `status`, or failed with a status an older
  // baseline did not keep.
  bool failed_with(std::int32_t status) const;
};

// What a run that ran to its end shows against the run before the change.
enum class Finding : std::uint8_t {
  clean,             // nothing fails, or only what the tier does not fail on
  broken,            // what the change may have done fails: a new failure, a failure where
                     // it passed before, an exit status or a stop not as before
  as_before,         // it fails only as it failed before, or shows what cannot be judged
                     // (tests no longer run, output it cannot read that is new)
  nothing_verified,  // nothing fails and nothing was verified (no test passed)
};

// The tier's state, from how it ended before the change, how its run
// after it ended (`now`) and, for a run that exited, what it shows. A
// verifier that could not start is skipped when the tier is not required.
// Where nothing is known of the tier before the change (lost, no verdict
// then), nothing refuses the change: it is not verified. Otherwise a
// time-out and what is broken fail it, a run without a verdict leaves it
// unverifiable, what fails as before holds it back, and a run that
// verified nothing is unverifiable with no baseline to compare with, and
// held back otherwise.
TierState judge_tier_state(const TierBefore& before, RunEnd now, Finding finding, bool required);

}  // namespace vireton::tools
