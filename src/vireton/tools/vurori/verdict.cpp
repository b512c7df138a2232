#include "vireton/tools/vurori/verdict.h"

namespace vireton::tools {

bool TierBefore::failed_with(std::int32_t status) const {
  return ran() && !ending->exited_cleanly() &&
         (!ending->exit_status || *ending->exit_status == status);
}

TierState judge_tier_state(const TierBefore& before, RunEnd now, Finding finding, bool required) {
  // With nothing to compare it with, no failure can be told to be the
  // change's: it is named, and keeps the change from being verified.
  const TierState refused_unless_unknown =
      before.unknown() ? TierState::not_verified : TierState::failed;
  switch (now) {
    case RunEnd::not_started:
      if (!required) return TierState::skipped_not_installed;
      return before.unknown() ? TierState::not_verified : TierState::unverifiable;
    case RunEnd::timed_out:
      return refused_unless_unknown;
    case RunEnd::no_verdict:
      return before.unknown() ? TierState::not_verified : TierState::unverifiable;
    case RunEnd::exited:
      break;
  }
  switch (finding) {
    case Finding::clean:
      return TierState::passed;
    case Finding::broken:
      return refused_unless_unknown;
    case Finding::as_before:
      return TierState::not_verified;
    case Finding::nothing_verified:
      // Where nothing was verified before the change either (a project
      // without tests), it is not the change's to mend.
      return before.none() ? TierState::unverifiable : TierState::not_verified;
  }
  return TierState::unverifiable;
}

}  // namespace vireton::tools
