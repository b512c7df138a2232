#pragma once
// Beginning a mission for a planned task on the executor: what the mission
// room needs to know of the executor, and the plan as its first nodes.

#include <string>
#include <string_view>
#include <vector>

#include "vireton/agent/zorid.h"

namespace vireton::agent {

// Probes the environment once per executor, creates and attaches the
// mission (locked only while conversation persistence is on; a lock held
// before is released otherwise), moves it to baseline and records the plan
// as nodes "step-1", "step-2", ... Failures are the mission room's.
void begin_mission(Zorid& executor, std::string_view task, const std::vector<std::string>& steps);

}  // namespace vireton::agent
