#pragma once
// A resumed mission's baseline, taken again where the workspace's own path
// shows the workspace as it was before the mission's changes. Every
// verifier of the capture runs in a view of its own (isolation::View): the
// workspace is an overlay whose upper layer holds the mission's originals
// and hides the files it created, so that every path the project's
// environment names (an editable install's .pth file, PYTHONPATH, a
// go.work or a path dependency into the workspace) leads to that view too.
// Nothing is copied but the originals, into a temporary folder that names
// its owner, and the workspace itself is never written. Where the kernel
// refuses the view, no baseline is taken: a verifier that may run the
// mission's code tells nothing of before it.
//
//   vurori.baseline = BaselineStatus::to_take_again(originals);  // resumed
//   take_baseline_again(vurori, adapter);                        // taken, or lost with why

#include "vireton/base/cancel.h"
#include "vireton/repo/dededa/language.h"
#include "vireton/tools/vurori/records.h"

namespace vireton::tools {

// Takes the baseline, and the census when the context counts tests, where
// the workspace shows with `vurori.baseline`'s originals put back, and
// installs it as taken; where that cannot be done (an original whose
// bytes were not kept, a kernel that refuses the view, or
// VIRETON_TEST_REFUSE_NAMESPACES=1 in the context's environment, which
// acts as one), marks it lost with why. Does nothing unless the baseline
// is to take again. A cancelled capture throws and leaves it to take
// again.
void take_baseline_again(Vurori& vurori, const repo::LanguageAdapter& adapter,
                         const CancelToken* cancel = nullptr);

}  // namespace vireton::tools
