#include "vireton/app/plan_run.h"

#include "vireton/base/error.h"

namespace vireton::app {

agent::RunOutcome run_planned_task(agent::Zorid& executor, std::string_view task,
                                        const agent::Plan& plan) {
  (void)executor;
  (void)task;
  (void)plan;
  throw Error("plan execution is not available in this build");
}

}  // namespace vireton::app
