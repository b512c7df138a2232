/*
 * Feeds a mission to a StepRunner, either as one run or as budgeted step runs closed by a final
 * pass. execute_plan starts a new mission and conversation; run_task_turn does so only when the
 * conversation is empty, and otherwise revises the mission and keeps its messages. The runs share
 * the executor: messages carries the prompts, plan_remainder the steps still to come, which a run
 * may replace, and cancel the user's stop. The mission must be begun or revised, the user message
 * appended and the turn marked before the runner is first called.
 */
#include "vireton/agent/plan_execution.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "vireton/agent/begin_mission.h"
#include "vireton/agent/mission_ops.h"
#include "vireton/agent/step_loop.h"
#include "vireton/agent/system_prompt.h"
#include "vireton/base/error.h"
#include "vireton/mission/environment.h"
#include "vireton/mission/episode_recall.h"
#include "vireton/mission/trace_event.h"
#include "vireton/repo/rovav/excerpts.h"
#include "vireton/repo/rovav/gate.h"
#include "vireton/tools/edit_history.h"
#include "vireton/tools/jail.h"

namespace vireton::agent {
namespace {

// The floor for the reserve, the pool and the per-step share. granted_step_budget may still hand
// out less once the pool runs low.
constexpr std::uint64_t kMinStepBudget = 3;
constexpr std::uint64_t kContextBudget = 6000;
constexpr std::uint64_t kContextHops = 1;

// Compares against the room left above `a`, so the test itself cannot overflow; a sum too large
// stays at the maximum instead of wrapping to a small number that would pass a budget check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                          : a + b;
}

// Stops at zero: with 5 - 7 the unsigned result would otherwise wrap to a huge budget.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

void append_user(Zorid& executor, std::string text) {
  executor.messages.push_back(
      engine::Message{engine::Role::user, {engine::Content::Text{std::move(text)}}});
}

std::string context_piece(const std::string& excerpts) {
  return fmt::format(
      "\n\nExisting code retrieved automatically because it looked relevant. It is background, "
      "not part of the task, and it may be incomplete — read the files directly if you need "
      "more:\n\n{}",
      excerpts);
}

std::optional<std::string> recall(const Zorid& executor) {
  return mission::episode_recall_for_task(executor.settings.memory, executor.episodes,
                                          executor.task);
}

// An explicit setting on the executor wins, even when it is false; the wording of the task is
// classified only without one.
bool task_requires_action(const Zorid& executor) {
  return executor.require_action ? *executor.require_action : classify_intent(executor.task);
}

RunOutcome run_whole_turn(Zorid& executor, const StepRunner& run, bool require_action) {
  // A plan cancelled midway returns with its remaining steps still here; they must not pass for
  // pending steps of this run.
  executor.plan_remainder.clear();
  return run(executor, RunInputs{.max_steps = executor.settings.max_steps,
                                 .target_steps = executor.settings.target_steps,
                                 .stuck_after = executor.settings.stuck_after,
                                 .step_mode = false,
                                 .require_action = require_action});
}

// Stopped between steps: no verification speaks for the unfinished task.
RunOutcome cancelled_plan(Zorid& executor, std::uint64_t used) {
  // The flag `true` makes this a whole-task halt, so handle_halt also closes the mission through
  // finish_whole_task.
  return handle_halt(executor, Halt::cancelled, used, std::nullopt, "cancelled by the caller", true);
}

// A step's run that saw the cancel has halted already, as a step; the halt
// now ends the whole task, and is not recorded a second time.
RunOutcome cancelled_in_step(Zorid& executor, RunOutcome step, std::uint64_t used) {
  step.checkpoint_failure = finish_whole_task(executor, Halt::cancelled);
  // The outcome held the turns of its own step; the caller is told those of the whole plan so far.
  step.steps_used = used;
  return step;
}

std::string undo_message(const Zorid& executor, std::uint64_t number,
                         const std::vector<std::filesystem::path>& restored) {
  std::string shown;
  for (const auto& path : restored) {
    if (!shown.empty()) shown += ", ";
    shown += tools::display_workspace_path(executor.tool_context, path);
  }
  return fmt::format(
      "Step {} left the tree unparseable, so it was undone: {} {} back to the state before that "
      "step. Nothing after it was built on the broken version. Try a different approach.",
      number, shown, restored.size() == 1 ? "is" : "are");
}

// Runs `body`; when it throws, the mission is first left resumable.
template <typename F>
RunOutcome keeping_resumable(Zorid& executor, F&& body) {
  // Taken before `body` runs, since checkpoint_after_error compares the journal with this mark to
  // see whether anything was added.
  const JournalMark before = journal_mark(executor);
  try {
    return body();
  } catch (...) {
    // A failure in here is logged and not thrown, so the rethrow below still delivers the error
    // that ended the run.
    checkpoint_after_error(executor, before);
    throw;
  }
}

std::string plan_complete_message(std::size_t attempted, const std::vector<std::string>& dropped) {
  constexpr std::string_view kClose =
      "Confirm the original task is done, repair anything outstanding, then reply without a tool "
      "call so verification can run.";
  if (dropped.empty()) {
    return fmt::format("## Plan complete\nAll {} steps have been attempted. {}", attempted, kClose);
  }
  // Numbering goes on from the attempted steps: with 3 attempted and 2 dropped, the list shows 4
  // and 5 and the text says 3 of 5.
  std::string left;
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    left += fmt::format("{}. {}\n", attempted + i + 1, dropped[i]);
  }
  return fmt::format(
      "## Plan complete\n{} of {} steps were attempted; the step budget ran out before the other "
      "{}:\n{}{}",
      attempted, attempted + dropped.size(), dropped.size(), left, kClose);
}

// Gives each step its own run and grants it turns from a common pool; the reserve is never lent to
// a step, so the final pass can still repair and verify. `steps` may grow or shrink while the loop
// runs, which is why its size is read afresh each time.
RunOutcome step_by_step(Zorid& executor, const Plan& plan, const StepRunner& run) {
  std::vector<std::string> steps = plan.steps;
  const StepBudget budget = step_budget(executor.settings.max_steps, steps.size());
  std::uint64_t per_step = budget.per_step;
  std::uint64_t used = 0;
  std::size_t index = 0;
  bool any_done = false;
  std::vector<std::string> dropped;

  for (;;) {
    // Looked at between runs because step_loop may clear the flag when it starts, which would lose
    // a cancel pressed here. Standing before the end test, it also catches one pressed after the
    // last step, ahead of the final pass.
    if (executor.cancel->exchange(false)) return cancelled_plan(executor, used);
    if (index >= steps.size()) break;

    const std::uint64_t granted = granted_step_budget(per_step, budget.pool, used);
    if (granted == 0) {
      // The pool is spent (a replan added steps): what is left goes to the
      // final pass rather than past the ceiling.
      dropped.assign(steps.begin() + static_cast<std::ptrdiff_t>(index), steps.end());
      // Cutting the list to the attempted steps makes the next pass leave the loop, after one more
      // look at the cancel flag, and lets steps.size() serve as the attempted count below.
      steps.resize(index);
      executor.plan_remainder.clear();
      continue;
    }
    append_user(executor,
                fmt::format("## Step {} of {}\n{}\n\nDo only this step. The remaining steps are "
                            "not yours to start.",
                            index + 1, steps.size(), steps[index]));
    const std::string checkpoint = fmt::format("step-{}", index + 1);
    // Set before the run, so that undo_failed_step can rewind exactly what this step wrote and
    // leave earlier steps' work alone.
    executor.tool_context.history->checkpoint(checkpoint);
    executor.plan_remainder.assign(steps.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                                   steps.end());

    // `granted` is at least 1 here, so the subtraction cannot wrap. With a target one below the
    // limit, budget_notice speaks only on the step's last turn. step_mode keeps the step's halt
    // from finishing the whole mission.
    const RunOutcome outcome = run(executor, RunInputs{.max_steps = granted,
                                                       .target_steps = granted - 1,
                                                       .stuck_after = executor.settings.stuck_after,
                                                       .step_mode = true,
                                                       .require_action = task_requires_action(executor)});
    // Added before the halt is examined, so that a cancelled step's turns are counted too.
    used = saturating_add(used, outcome.steps_used);
    // A supervisor's replan during the step replaced the remainder.
    steps.resize(index + 1);
    // With the second of 5 steps just run and its remainder of 3 replaced by 1, the plan now has 3
    // steps.
    steps.insert(steps.end(), executor.plan_remainder.begin(), executor.plan_remainder.end());

    // The user's cancel was consumed by the step's run; it stops the plan.
    if (outcome.halt == Halt::cancelled) return cancelled_in_step(executor, outcome, used);

    if (outcome.halt == Halt::done) {
      any_done = true;
    } else {
      // Empty unless verification ran, failed and was rewound; a step that got stuck or ran out of
      // turns unverified keeps its edits and gets the milder message.
      const std::vector<std::filesystem::path> restored =
          undo_failed_step(executor, checkpoint, outcome);
      if (!restored.empty()) {
        append_user(executor, undo_message(executor, index + 1, restored));
      } else {
        append_user(executor,
                    fmt::format("Step {} ended as {} rather than verified. Carry what you learned "
                                "into the next step; do not restart the plan.",
                                index + 1, halt_text(outcome.halt)));
      }
      // Shares out again what the pool has left. After a step that ended done the old share
      // stands, and its unused turns simply stay in the pool.
      per_step = next_step_budget(budget.pool, used, steps.size() - index - 1);
    }
    ++index;
  }

  append_user(executor, plan_complete_message(steps.size(), dropped));
  // Not in step mode, so this run's halt ends the mission. Once a step has ended done, the pass
  // may finish without a change of its own, as there may be nothing left to edit.
  RunOutcome outcome = run(executor, RunInputs{.max_steps = budget.reserve,
                                               .target_steps = minus(budget.reserve, 1),
                                               .stuck_after = executor.settings.stuck_after,
                                               .step_mode = false,
                                               .require_action =
                                                   task_requires_action(executor) && !any_done});
  outcome.steps_used = saturating_add(outcome.steps_used, used);
  return outcome;
}

// A turn's changes are counted from where its undo checkpoint stands.
void begin_turn(Zorid& executor) {
  executor.tool_context.history->mark_turn();
  executor.turn_changed.clear();
}

RunOutcome execute_planned(Zorid& executor, std::string_view task, const Plan& plan,
                           const StepRunner& run) {
  // Comes first, so that the plan event and everything after it belong to the new mission.
  begin_mission(executor, task, plan.steps);
  mission::write_trace_event(executor.tracer,
                             mission::TraceEvent{mission::TraceEvent::PlanProduced{plan.steps}});
  // Must be set before recall and task_requires_action, which both read the task from the
  // executor.
  executor.task = std::string(task);
  executor.changed.clear();
  // What the mission first finds in a file is where its edit history's
  // record of the mission begins.
  executor.tool_context.history->checkpoint("mission");
  // mission_originals prefers these kept originals to the edit history, so any left from an
  // earlier mission would hide this one's starting point.
  executor.vurori.ladder.baseline.forget_originals();

  std::string message =
      fmt::format("Task: {}\n\nPlan:\n{}", task, render_numbered_list(plan.steps));
  if (std::optional<std::string> context = gather_task_context(executor, task)) {
    message += context_piece(*context);
  }
  message +=
      "\n\nWork through it. When everything is complete, reply with a short summary and no tool "
      "calls — verification runs automatically.";
  if (std::optional<std::string> text = recall(executor)) message += "\n\n" + *text;
  // Dropped only once the new message is complete: an error while gathering context or recalling
  // episodes leaves the old conversation in place.
  executor.messages.clear();
  append_user(executor, std::move(message));
  begin_turn(executor);

  if (!runs_step_by_step(executor.settings.max_steps, plan.steps.size())) {
    return run_agent_turn(executor, run);
  }
  return step_by_step(executor, plan, run);
}

RunOutcome follow_up_turn(Zorid& executor, std::string_view instruction, const StepRunner& run) {
  begin_revision(executor, instruction);
  std::string message(instruction);
  if (std::optional<std::string> context = gather_task_context(executor, instruction)) {
    message += context_piece(*context);
  }
  if (std::optional<std::string> text = recall(executor)) message += "\n\n" + *text;
  append_user(executor, std::move(message));
  begin_turn(executor);
  // A follow-up is judged by what it asks, not by the task the conversation
  // began with: a question about finished work has nothing left to change,
  // and refusing its answer for want of an edit could only end the turn
  // stuck.
  return run_whole_turn(executor, run,
                        executor.require_action ? *executor.require_action
                                                : classify_intent(instruction));
}

}  // namespace

bool runs_step_by_step(std::uint64_t max_steps, std::size_t n) {
  if (n < 2) return false;
  // The sum is 3n + 3, a minimal share for each step and a minimal reserve. With 4 steps it is 15,
  // which step_budget splits into a reserve of 3, a pool of 12 and 3 per step.
  const std::uint64_t needed = saturating_add(saturating_add(n, n), saturating_add(n, 3));
  return max_steps >= needed;
}

// For 40 turns and 5 steps: reserve 10, pool 30, 6 per step. Reserve and pool add up to max_steps
// from 6 turns on; below that the floors exceed it, but runs_step_by_step asks for at least 9.
StepBudget step_budget(std::uint64_t max_steps, std::size_t n) {
  StepBudget b;
  b.reserve = std::max<std::uint64_t>(max_steps / 4, kMinStepBudget);
  b.pool = std::max<std::uint64_t>(minus(max_steps, b.reserve), kMinStepBudget);
  b.per_step = std::max<std::uint64_t>(b.pool / std::max<std::uint64_t>(n, 1), kMinStepBudget);
  return b;
}

std::uint64_t next_step_budget(std::uint64_t pool, std::uint64_t used, std::size_t steps_after) {
  // With a pool of 30, 2 turns used and 4 steps left, the share rises to 7. After the last step
  // the divisor is held at 1 to avoid dividing by zero.
  return std::max<std::uint64_t>(minus(pool, used) / std::max<std::uint64_t>(steps_after, 1),
                                 kMinStepBudget);
}

std::uint64_t granted_step_budget(std::uint64_t per_step, std::uint64_t pool, std::uint64_t used) {
  // For 18 turns and 5 steps the pool is 14 and the share 3; after four full steps 12 are used and
  // the fifth gets 2.
  return std::min(per_step, minus(pool, used));
}

RunOutcome execute_plan(Zorid& executor, std::string_view task, const Plan& plan) {
  return execute_plan(executor, task, plan, step_loop);
}

RunOutcome execute_plan(Zorid& executor, std::string_view task, const Plan& plan,
                        const StepRunner& run) {
  return keeping_resumable(executor, [&] { return execute_planned(executor, task, plan, run); });
}

RunOutcome run_agent_turn(Zorid& executor) { return run_agent_turn(executor, step_loop); }

RunOutcome run_agent_turn(Zorid& executor, const StepRunner& run) {
  return run_whole_turn(executor, run, task_requires_action(executor));
}

RunOutcome run_task_turn(Zorid& executor, std::string_view instruction) {
  return run_task_turn(executor, instruction, step_loop);
}

RunOutcome run_task_turn(Zorid& executor, std::string_view instruction, const StepRunner& run) {
  if (executor.messages.empty()) {
    // A plan of one step is never run step by step, so this becomes a single whole run.
    return execute_plan(executor, instruction, Plan{{std::string(instruction)}}, run);
  }
  // Checked before the mission is revised or a message added, so a refusal leaves both as they
  // were. Without a recorded environment there is nothing to compare and the turn goes ahead.
  if (executor.environment &&
      !mission::environment_unchanged(executor.tool_context.root, *executor.environment)) {
    throw Error(
        "workspace instructions or lockfiles changed since this mission began; review the new "
        "environment and start a revised mission");
  }
  return keeping_resumable(executor, [&] { return follow_up_turn(executor, instruction, run); });
}

std::optional<std::string> gather_task_context(Zorid& executor, std::string_view task) {
  if (!executor.relevance_gate) return std::nullopt;
  const repo::RelevanceGate& gate = *executor.relevance_gate;
  repo::RequestContext context =
      repo::context_for_request(gate, task, kContextBudget, kContextHops);
  const repo::GateVerdict& verdict = context.verdict;
  std::optional<std::string> text;
  std::uint64_t slices = 0;
  // No excerpts means no text, but the event below is still written, with injected false and zero
  // slices and chars.
  if (!context.excerpts.empty()) {
    repo::RenderedContext rendered = repo::render_context_excerpts(context.excerpts);
    slices = rendered.excerpts.size();
    text = std::move(rendered.text);
  }
  mission::write_trace_event(
      executor.tracer,
      mission::TraceEvent{mission::TraceEvent::ContextConsidered{
          .query = std::string(task),
          .injected = text.has_value(),
          .confidence = verdict.score,
          .reasons = verdict.reasons,
          .slices = slices,
          .chars = text ? text->size() : 0,
      }});
  return text;
}

std::vector<std::filesystem::path> undo_failed_step(Zorid& executor, const std::string& checkpoint,
                                                    const RunOutcome& outcome) {
  // A step that was never verified is not undone, since nothing shows that it broke the tree.
  if (!outcome.verification || outcome.verification->passed) return {};
  tools::RewindResult rewound;
  try {
    rewound = executor.tool_context.history->rewind_to(checkpoint);
  } catch (const Error&) {
    // A rewind that throws Error is reported as nothing restored, so the plan carries on with the
    // ordinary message for an unfinished step.
    return {};
  }
  const std::filesystem::path& root = executor.tool_context.root;
  for (const auto& path : rewound.restored) {
    reindex_from_disk(executor, path);
    std::error_code ec;
    const bool here = std::filesystem::exists(path, ec) || std::filesystem::exists(root / path, ec);
    // A file the step created is gone after the rewind and no longer counts as changed. One still
    // on disk stays in the set, since an earlier step may have changed it.
    if (!here) executor.changed.erase(path);
  }
  return rewound.restored;
}

}  // namespace vireton::agent
