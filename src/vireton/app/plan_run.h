#pragma once
// The one place the front ends of this room start a planned run.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/agent/vazir.h"
#include "vireton/agent/zorid.h"

namespace vireton::app {

// Carries out `plan` for `task` with the executor; throws the error that
// ended the run.
agent::RunOutcome run_planned_task(agent::Zorid& executor, std::string_view task,
                            const agent::Plan& plan);

}  // namespace vireton::app
