#pragma once
// `vireton task`: plan a task, carry it out and report the run.

#include <cstdio>

#include "vireton/app/cli.h"
#include "vireton/app/config.h"
#include "vireton/app/engine_probe.h"
#include "vireton/app/session.h"

namespace vireton::app {

// Probes the engine, builds the session (banner on `err`), records the
// environment, plans (the plan on `err`), runs, and writes the summary,
// the changed files or the staged diffs to `out` and the footer to `err`.
// Returns 0 when the run halted done, else 1; failures before the summary
// throw.
int run_task_command(const TaskCommand& command, const Config& config, const EngineChoice& given,
                     const SessionHost& host, std::FILE* out, std::FILE* err);

}  // namespace vireton::app
