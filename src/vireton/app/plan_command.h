#pragma once
// `vireton plan`: Vazir's plan for a task, printed and not carried out.

#include <cstdio>

#include "vireton/app/cli.h"
#include "vireton/app/config.h"
#include "vireton/engine/factory.h"
#include "vireton/repo/host.h"

namespace vireton::app {

// Resolves the workspace, builds the engine (no quota, not probed), the
// symbol index and the constitution, asks Vazir and writes the numbered
// plan and a line feed to `out`. Returns 0; failures throw.
int run_plan_command(const PlanCommand& command, const Config& config, std::FILE* out,
                     const engine::FactoryContext& engines = {}, const repo::Host& host = {});

}  // namespace vireton::app
