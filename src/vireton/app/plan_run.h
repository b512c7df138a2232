#pragma once
// The one way a front end starts a task: plan it as the caller's rule says
// (or not at all, for a follow-up turn), begin or revise the mission, and
// run the plan or the turn.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>


namespace vireton::agent {
struct Plan;
struct RunOutcome;
struct Zorid;
}  // namespace vireton::agent

namespace vireton::app {

// When a task is planned.
enum class PlanRule : std::uint8_t {
  // Vazir plans every task (task, repl, serve).
  planner,
  // Vazir plans a task of six words or more; a shorter one is its own
  // single step (the editor, eval).
  longer_tasks,
  // The task is its own single step (a scripted engine has no planning
  // reply to give).
  as_is,
  // A follow-up turn continues the conversation and revises the mission;
  // never planned.
  follow_up,
};

struct TaskStart {
  PlanRule plan = PlanRule::planner;
  // Told the plan before it runs (the front end shows it its own way).
  std::function<void(const agent::Plan&)> planned{};
};

// The plan `rule` gives for `task`, under the executor's output-token cap;
// a follow-up's is the task itself.
agent::Plan plan_task(agent::Zorid& executor, std::string_view task, PlanRule rule);

// Starts the task; throws the error that ended the run. A task that is not
// a follow-up first probes the environment when the executor holds none,
// before it is planned.
agent::RunOutcome start_task(agent::Zorid& executor, std::string_view task,
                             const TaskStart& start);

// Carries out a plan already made (a delegated child's).
agent::RunOutcome run_planned_task(agent::Zorid& executor, std::string_view task,
                                   const agent::Plan& plan);

}  // namespace vireton::app
