#pragma once
// A baseline describes the workspace it judges, also across processes.
// With conversation persistence on, the first run notes what its baseline
// was taken on; the checkpoint keeps that beside the baseline, with the
// mission's changed files as they stood before the mission first wrote
// them. A resumed run keeps the kept baseline while nothing but the
// mission's own changes differs from then; where something does (a
// teammate's test, a user's fix), it takes the baseline again on a scratch
// copy with the mission's changes undone, and where that cannot be done it
// judges without one and says so.

#include <string>

#include "vireton/agent/zorid.h"
#include "vireton/base/cancel.h"
#include "vireton/tools/vurori/workspace_view.h"

namespace vireton::agent {

// What the checkpoint keeps of what the baseline was taken on.
struct BaselineWorkspace {
  // tools::workspace_digest of the workspace the baseline describes, with
  // the mission's changes undone.
  std::string digest;
  // Every path of the mission's changed set as it stood before the
  // mission's first write to it.
  tools::OriginalFiles originals;

  bool operator==(const BaselineWorkspace&) const = default;
};

// The executor's changed files as they stood before its mission first
// wrote each: what the processes before this one kept, then the oldest
// record of each in the edit history since the mission began. A path with
// neither is there with its digest not known. Bytes that are not UTF-8
// are kept as a digest only.
tools::OriginalFiles mission_originals(const Zorid& executor);

// Before the first run takes its baseline. For a fresh capture with
// persistence on, notes the digest of the workspace it is taken on and
// returns false: the capture follows. For an executor resumed with a kept
// baseline, settles it and returns true: kept while the workspace with the
// mission's changes undone is what it was taken on, else taken again on a
// scratch copy, else dropped with why. Cancelled while taking it again,
// it leaves the kept baseline as it was, to be checked again.
bool settle_baseline_workspace(Zorid& executor, const CancelToken* cancel = nullptr);

}  // namespace vireton::agent
