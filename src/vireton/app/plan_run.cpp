/*
 * Turns a task and a rule into a plan and hands it to execute_plan. For a new task the order is
 * environment probe, plan, `planned` callback, execution; a follow-up skips all of these.
 */
#include "vireton/app/plan_run.h"

#include "vireton/agent/plan_execution.h"
#include "vireton/mission/environment.h"

namespace vireton::app {

agent::Plan plan_task(agent::Zorid& executor, std::string_view task, PlanRule rule) {
  // The length test runs only under longer_tasks. Under as_is and follow_up `ask` is false, so the
  // task text becomes the single step.
  const bool ask = rule == PlanRule::planner ||
                   (rule == PlanRule::longer_tasks && agent::task_warrants_plan(task));
  if (!ask) return agent::Plan{{std::string(task)}};
  return agent::vazir_plan(*executor.engine, executor.constitution, &executor.symbols, task,
                           executor.settings.max_tokens);
}

agent::RunOutcome start_task(agent::Zorid& executor, std::string_view task,
                             const TaskStart& start) {
  if (start.plan == PlanRule::follow_up) return agent::run_task_turn(executor, task);
  // The workspace as it was before anything, the planner included, ran.
  if (!executor.environment) {
    executor.environment = mission::probe_environment(executor.tool_context.root);
  }
  const agent::Plan plan = plan_task(executor, task, start.plan);
  // Called before execution, so an exception from the callback prevents the run.
  if (start.planned) start.planned(plan);
  return agent::execute_plan(executor, task, plan);
}

agent::RunOutcome run_planned_task(agent::Zorid& executor, std::string_view task,
                                   const agent::Plan& plan) {
  return agent::execute_plan(executor, task, plan);
}

}  // namespace vireton::app
