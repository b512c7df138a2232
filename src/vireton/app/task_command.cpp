/*
 * Takes one task from an opened session to an exit status. The session's executor carries the
 * shared state: it gets the environment record and the start event, then any restored
 * conversation, and only then runs the task. The returned outcome decides what is printed and the
 * status. The result goes to `out`, where a failed write normally counts, while notes about the
 * run go to `err` through a helper that ignores failures.
 */
#include "vireton/app/task_command.h"

#include <fmt/core.h>

#include "vireton/agent/conversation_checkpoint.h"
#include "vireton/agent/plan_execution.h"
#include "vireton/agent/vazir.h"
#include "vireton/app/plan_run.h"
#include "vireton/app/run_interrupts.h"
#include "vireton/app/session.h"
#include "vireton/base/error.h"
#include "vireton/base/interrupt.h"
#include "vireton/base/output.h"
#include "vireton/mission/environment.h"
#include "vireton/mission/trace_event.h"
#include "vireton/mission/tracer.h"
#include "vireton/tools/jail.h"
#include "vireton/tools/staged_diff.h"

namespace vireton::app {

namespace {

// Reports about the run are a courtesy: a closed standard error must not
// turn a finished run into a failure.
void report(std::FILE* err, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), err);
  // Flushed at once, so a note such as the plan shows while the run is still going even if the
  // stream is buffered.
  std::fflush(err);
}

// The footer's word on the trace: it names only a file that holds the run.
std::string trace_note(const mission::Tracer& tracer, const std::filesystem::path& path) {
  const mission::Tracer::FileLines lines = tracer.file_lines();
  if (lines.lost == 0) return fmt::format("trace: {}", display_path(path));
  // Some lines were lost: 0 written and 5 lost gives "no trace written", while 12 written and 3
  // lost still names the file, marked incomplete.
  if (lines.written == 0) return "no trace written";
  return fmt::format("trace (incomplete): {}", display_path(path));
}

}  // namespace

int run_task_command(const TaskCommand& command, const Config& config, const EngineChoice& given,
                     const SessionHost& host, std::FILE* out, std::FILE* err) {
  const LoopArgs& run = command.loop_args;
  OpenedSession opened =
      open_session(config, given, run, command.recovery, /*echo_trace=*/false, host);
  // These references point into `opened`, which must therefore stay alive and unmoved to the end
  // of the function.
  const std::filesystem::path& root = opened.root;
  Session& session = opened.session;
  agent::Zorid& executor = session.executor;
  const bool recovery = recovery_requested(command.recovery);

  records::EnvironmentRecord environment = mission::probe_environment(root);
  // The export reads the record before it is moved into the executor below; after the move its
  // contents can't be relied on.
  if (run.environment_export) {
    mission::export_environment(environment, *run.environment_export);
    report(err, fmt::format("Environment recipe exported to {}\n",
                            display_path(*run.environment_export)));
  }
  executor.environment = std::move(environment);

  mission::write_trace_event(
      executor.tracer, mission::TraceEvent::TaskStarted{.task = command.task,
                                                       .engine = std::string(executor.engine->name()),
                                                       .workspace = root.string(),
                                                       .max_steps = run.max_steps,
                                                       .target_steps = run.target_steps});

  RunInterrupts interrupts(executor, err);
  // Held in a named local so that what arm() returns lives through the run and the reports after
  // it, not just this statement.
  const auto armed = interrupts.arm();
  // Restoring comes before start_task, so the new task continues the earlier conversation; it then
  // runs under the follow_up rule instead of planner.
  if (command.recovery.resume_mission) {
    agent::restore_from_checkpoint(executor, *command.recovery.resume_mission);
  }
  const agent::RunOutcome outcome = start_task(
      executor, command.task,
      TaskStart{.plan = command.recovery.resume_mission ? PlanRule::follow_up : PlanRule::planner,
                .planned = [&](const agent::Plan& plan) {
                  report(err, fmt::format("Plan:\n{}\n\n", agent::render_numbered_list(plan.steps)));
                }});

  if (recovery) {
    // Without a mission there is no id to resume, so the note says "unknown" and leaves out the
    // resume line.
    const std::string mission =
        executor.mission ? executor.mission->state.identity.mission_id : std::string("unknown");
    report(err, outcome.checkpoint_failure
                    ? fmt::format("Conversation checkpoint not written for mission {}: {}\n",
                                  mission, *outcome.checkpoint_failure)
                    : fmt::format("Conversation checkpoint retained for mission {}\n{}", mission,
                                  executor.mission ? resume_line("task", mission) : ""));
  }

  std::string text = fmt::format("\n{}\n", outcome.summary);
  // A dry run is tested first, so it shows staged diffs and never the "Changed" list, whatever
  // `outcome.changed` holds.
  if (outcome.dry_run) {
    const std::vector<tools::StagedDiff> diffs = tools::staged_diffs(executor.tool_context);
    text += fmt::format("\n{}\n", tools::render_diff_summary(diffs));
    text +=
        "Nothing was written. Re-run without --dry-run to apply, or use `repl` to review and "
        "/apply interactively.\n";
  } else if (!outcome.changed.empty()) {
    text += fmt::format("\nChanged {} file(s):\n", outcome.changed.size());
    for (const std::filesystem::path& path : outcome.changed) {
      text += fmt::format("  {}\n", tools::display_workspace_path(executor.tool_context, path));
    }
  }
  try {
    // The text goes out in one write. Unless an ending signal has arrived, a failure is rethrown
    // and the footer below is skipped.
    write_out(out, text);
  } catch (const Error&) {
    // After a hangup the terminal may be gone; the record is kept all the same.
    if (interrupt::ending_signal() == 0) throw;
  }
  report(err, fmt::format("\n[{} in {} step(s); {}]\n", agent::halt_text(outcome.halt),
                          outcome.steps_used, trace_note(executor.tracer, session.trace_path)));
  // Asked to end (SIGTERM, SIGHUP): the run's record is kept; the program
  // now ends the way its parent asked.
  if (const int ending = interrupt::ending_signal()) interrupt::end_by_signal(ending);
  // Any halt other than done gives 1, even when files were changed; a dry run that halts done
  // gives 0.
  return outcome.halt == agent::Halt::done ? 0 : 1;
}

}  // namespace vireton::app
