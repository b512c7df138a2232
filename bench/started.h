#pragma once
// A started session, as far as its first request needs it: the relevance
// gate's names are built on a thread of their own while requests that need
// no context go out.

#include "vireton/app/session.h"
#include "vireton/repo/rovav/gate.h"

namespace vireton::bench {

// Waits until the session's gate is prepared, so that what preparing it
// costs is counted.
inline void wait_for_gate(const app::Session& session) {
  if (session.executor.relevance_gate) (void)session.executor.relevance_gate->names();
}

}  // namespace vireton::bench
