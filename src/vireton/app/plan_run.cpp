#include "vireton/app/plan_run.h"

#include "vireton/agent/plan_execution.h"

namespace vireton::app {

agent::RunOutcome run_planned_task(agent::Zorid& executor, std::string_view task,
                                   const agent::Plan& plan) {
  return agent::execute_plan(executor, task, plan);
}

}  // namespace vireton::app
