#pragma once
// `vireton verify`: Vurori's deterministic tiers over the whole workspace,
// one line per tier, the failure's detail and the summary on standard
// output.

#include <cstdio>

#include "vireton/app/config.h"
#include "vireton/repo/host.h"

namespace vireton::app {

// Runs the ladder over every file that declares at least one symbol, with
// a fresh verification context (no baseline, so nothing is attributed to
// an earlier state). Writes "[PASS|FAIL] tier {n} — {label}" per tier, the
// detail after a FAIL line, then the one-line summary. Returns the exit
// status: 1 when the report did not pass, else 0. Throws when the workspace
// cannot be resolved or the output cannot be written. The walks and the
// languages use `host`.
int run_verify_command(const Config& config, std::FILE* out = stdout,
                       const repo::Host& host = {});

}  // namespace vireton::app
