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

// What the front ends read of a finished run.
struct PlannedRun {
  std::vector<std::filesystem::path> changed;
  std::string summary;
  std::uint64_t steps_used = 0;
  bool dry_run = false;
  agent::Halt halt = agent::Halt::continue_;
};

// Carries out `plan` for `task` with the executor; throws the error that
// ended the run.
PlannedRun run_planned_task(agent::Zorid& executor, std::string_view task,
                            const agent::Plan& plan);

}  // namespace vireton::app
