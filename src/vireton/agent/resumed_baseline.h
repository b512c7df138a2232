#pragma once
// What a resumed mission's baseline is taken again from. With conversation
// persistence on, every checkpoint keeps the mission's changed files as
// they stood before the mission first wrote them; a resumed run's first
// run takes its baseline again where the workspace shows with them put
// back (tools::take_baseline_again), since a baseline another process took
// may no longer tell what the tests do without the mission's changes.

#include "vireton/agent/zorid.h"
#include "vireton/tools/vurori/records.h"

namespace vireton::agent {

// The executor's changed files as they stood before its mission first
// wrote each: what the processes before this one kept, then the oldest
// record of each in the edit history since the mission began. A path with
// neither is there with its digest not known. Bytes that are not UTF-8
// are kept as a digest only.
tools::OriginalFiles mission_originals(const Zorid& executor);

}  // namespace vireton::agent
