/*
 * Gathers the executor's root, run id, limits, policy identity and tool names into a MissionStart
 * and hands it, with the executor's mission state and the steps as plan nodes, to
 * mission::begin_mission, which does the actual work.
 */
#include "vireton/agent/begin_mission.h"

#include "vireton/agent/mission_ops.h"
#include "vireton/mission/begin.h"

namespace vireton::agent {

void begin_mission(Zorid& executor, std::string_view task, const std::vector<std::string>& steps) {
  mission::MissionStart start;
  start.workspace_root = executor.tool_context.root;
  start.run_id = executor.tracer.run_id;
  start.preview = executor.tool_context.preview;
  // Passes on whether an approver is set, not the approver.
  start.asks_permission = executor.approver != nullptr;
  for (const auto& tool : executor.tools.tools()) start.tool_names.push_back(tool->name());
  start.max_output_tokens = executor.settings.max_tokens;
  start.step_ceiling = executor.settings.max_steps;
  start.checkpoint_policy_identity = executor.policy_identity;
  mission::begin_mission(
      start, {executor.environment, executor.missions_begun, executor.mission, executor.mission_lock},
      task, plan_nodes_from_steps(steps, "step"));
}

}  // namespace vireton::agent
