#pragma once
// Turning a task and its plan into runs of the step loop: the whole plan in
// one run, or step by step with a budget per step, a rewind of a step that
// left the tree broken, and a final pass over the whole task. Also the
// operator's follow-up turn on a kept conversation.
//
//   Plan plan = vazir_plan(...);
//   RunOutcome outcome = execute_plan(executor, task, plan);
//   RunOutcome next = run_task_turn(executor, "also handle empty input");

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/agent/vazir.h"
#include "vireton/agent/zorid.h"

namespace vireton::agent {

// The budgets of a step-by-step execution of `n` steps under `max_steps`.
struct StepBudget {
  // Held back for the final pass: max(max_steps / 4, 3).
  std::uint64_t reserve = 0;
  // Shared by the plan steps: max(max_steps - reserve, 3).
  std::uint64_t pool = 0;
  // The first step's budget: max(pool / max(n, 1), 3).
  std::uint64_t per_step = 0;
  bool operator==(const StepBudget&) const = default;
};

// False when the plan runs as one run: fewer than 2 steps, or fewer than
// 3n + 3 steps to share.
bool runs_step_by_step(std::uint64_t max_steps, std::size_t n);
StepBudget step_budget(std::uint64_t max_steps, std::size_t n);
// The budget after a step that did not end done, with `steps_after` steps
// left: max((pool - used) / max(steps_after, 1), 3).
std::uint64_t next_step_budget(std::uint64_t pool, std::uint64_t used, std::size_t steps_after);
// What the next step may really use: never more than the pool has left, so
// the steps and the final pass together stay within max_steps however the
// plan was replanned. 0 means no further step runs.
std::uint64_t granted_step_budget(std::uint64_t per_step, std::uint64_t pool, std::uint64_t used);

// One run of the step loop; the seam through which plan execution drives it.
using StepRunner = std::function<RunOutcome(Zorid&, const RunInputs&)>;

// Begins a mission, writes the first user message (task, numbered plan,
// repository context, earlier failures) in place of the conversation and
// runs the plan, whole or step by step. A step that ends cancelled ends
// the whole plan as cancelled.
RunOutcome execute_plan(Zorid& executor, std::string_view task, const Plan& plan);
RunOutcome execute_plan(Zorid& executor, std::string_view task, const Plan& plan,
                        const StepRunner& run);

// One run with the executor's own limits, the plan remainder emptied.
RunOutcome run_agent_turn(Zorid& executor);
RunOutcome run_agent_turn(Zorid& executor, const StepRunner& run);

// An operator's turn: a one-step plan on a fresh executor; on a kept
// conversation the drift check, a mission revision and the instruction as
// the next user message, the turn requiring a change only when the
// instruction asks for one (or the executor says so).
RunOutcome run_task_turn(Zorid& executor, std::string_view instruction);
RunOutcome run_task_turn(Zorid& executor, std::string_view instruction, const StepRunner& run);

// The repository excerpts the relevance gate finds worth adding for
// `task`; none without a gate. Writes one context_considered event when
// there is a gate.
std::optional<std::string> gather_task_context(Zorid& executor, std::string_view task);

// Rewinds a step whose verification failed to its checkpoint, re-indexing
// the restored files and forgetting those the rewind deleted; the restored
// paths (none when the step verified, never did, or the rewind failed).
std::vector<std::filesystem::path> undo_failed_step(Zorid& executor, const std::string& checkpoint,
                                                    const RunOutcome& outcome);

}  // namespace vireton::agent
