#include "vireton/serve/repl.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "vireton/agent/conversation_checkpoint.h"
#include "vireton/agent/plan_execution.h"
#include "vireton/agent/vazir.h"
#include "vireton/app/engine_probe.h"
#include "vireton/app/plan_run.h"
#include "vireton/app/run_interrupts.h"
#include "vireton/app/session.h"
#include "vireton/base/error.h"
#include "vireton/base/interrupt.h"
#include "vireton/base/output.h"
#include "vireton/base/utf8.h"
#include "vireton/mission/environment.h"
#include "vireton/mission/trace_event.h"
#include "vireton/mission/tracer.h"
#include "vireton/serve/repl_input.h"
#include "vireton/tools/jail.h"
#include "vireton/tools/staged_diff.h"

namespace vireton::serve {

namespace {

// Clears the working flag however the turn ends.
class WorkingTurn {
 public:
  explicit WorkingTurn(std::atomic<bool>& working) : working_(working) { working_.store(true); }
  ~WorkingTurn() { working_.store(false); }
  WorkingTurn(const WorkingTurn&) = delete;
  WorkingTurn& operator=(const WorkingTurn&) = delete;

 private:
  std::atomic<bool>& working_;
};

// One turn of a plain line: the first of a conversation is planned, later
// ones continue it.
void run_turn(ReplContext& context, std::string_view text) {
  agent::Zorid& executor = context.session.executor;
  if (executor.messages.empty()) {
    run_fresh_repl_turn(context, text);
    return;
  }
  const agent::RunOutcome outcome =
      app::start_task(executor, text, app::TaskStart{.plan = app::PlanRule::follow_up});
  write_out(context.out, render_turn_result(executor, outcome));
}

std::size_t staged_count(const agent::Zorid& executor) {
  return tools::staged_diffs(executor.tool_context).size();
}

// The warning that staged edits are about to be dropped, on every way out.
// On the failure paths a closed standard output must not hide it.
void warn_if_staged(const ReplContext& context, bool failing) {
  std::size_t staged = 0;
  try {
    staged = staged_count(context.session.executor);
  } catch (const Error&) {
    return;
  }
  if (staged == 0) return;
  const std::string text = staged_warning(staged);
  if (!failing) {
    write_out(context.out, text);
    return;
  }
  try {
    write_out(context.out, text);
  } catch (const Error&) {
    std::fputs(text.c_str(), context.err);
    std::fflush(context.err);
  }
}

// On an early end, with the conversation kept: how to go on with it.
void tell_how_to_resume(const ReplContext& context) {
  const agent::Zorid& executor = context.session.executor;
  if (!executor.policy_identity || !executor.mission ||
      !executor.mission->state.identity.last_safe_checkpoint) {
    return;
  }
  const std::string& mission = executor.mission->state.identity.mission_id;
  const std::string text = fmt::format("Conversation checkpoint retained for mission {}\n{}",
                                       mission, app::resume_line("repl", mission));
  std::fputs(text.c_str(), context.err);
  std::fflush(context.err);
}

// Asked to end (SIGTERM, SIGHUP) during a run: the run has kept its record,
// and the session ends by that signal, once it has warned of staged edits.
void end_if_asked(const ReplContext& context) {
  const int ending = interrupt::ending_signal();
  if (ending == 0) return;
  warn_if_staged(context, /*failing=*/true);
  tell_how_to_resume(context);
  interrupt::end_by_signal(ending);
}

// Whether the session's standard output has failed: nothing more can be
// shown, so the session ends.
bool output_closed(const ReplContext& context) { return std::ferror(context.out) != 0; }

}  // namespace

std::string repl_banner(bool dry_run) {
  std::string text =
      "Vireton interactive session. /help for commands, /quit to leave.\n"
      "Type while it is working to steer it without stopping it.\n";
  if (dry_run) text += "DRY RUN \u2014 nothing will be written until you /apply.\n";
  text += "\n";
  return text;
}

std::string render_turn_result(const agent::Zorid& executor, const agent::RunOutcome& outcome) {
  std::string text = fmt::format("\n{}\n", terminal_text(outcome.summary));
  if (!outcome.changed.empty()) {
    text += fmt::format("\n{} file(s) touched:\n", outcome.changed.size());
    for (const std::filesystem::path& path : outcome.changed) {
      text += fmt::format("  {}\n", tools::display_workspace_path(executor.tool_context, path));
    }
  }
  if (outcome.dry_run && staged_count(executor) > 0) {
    text += "\n/diff to review, /apply to write, /discard to throw away.\n";
  }
  text += fmt::format("[{} in {} step(s)]\n\n", agent::halt_text(outcome.halt), outcome.steps_used);
  return text;
}

void run_fresh_repl_turn(ReplContext& context, std::string_view text) {
  agent::Zorid& executor = context.session.executor;
  const agent::RunOutcome outcome = app::start_task(
      executor, text,
      app::TaskStart{.plan = app::PlanRule::planner, .planned = [&](const agent::Plan& plan) {
                       write_out(context.out, fmt::format("Plan:\n{}\n\n", render_plan_steps(plan)));
                     }});
  write_out(context.out, render_turn_result(executor, outcome));
}

int run_repl(const app::ReplCommand& command, const app::FrontEndContext& context, int input_fd,
             std::FILE* out, std::FILE* err) {
  const app::LoopArgs& run = command.loop_args;
  app::OpenedSession opened =
      app::open_session(context.config, app::engine_choice_of(context.cli), run, command.recovery,
                        /*echo_trace=*/false, context.session);
  const app::Config& config = opened.config;
  const std::filesystem::path& root = opened.root;
  app::Session& session = opened.session;
  agent::Zorid& executor = session.executor;
  mission::write_trace_event(
      executor.tracer,
      mission::TraceEvent::TaskStarted{.task = command.task.value_or("(interactive)"),
                                       .engine = std::string(executor.engine->name()),
                                       .workspace = root.string(),
                                       .max_steps = run.max_steps,
                                       .target_steps = run.target_steps});

  auto [command_sender, commands] = make_channel<std::string>();
  InputRouting routing{.approvals = std::make_shared<ApprovalSlot>(),
                       .working = std::make_shared<std::atomic<bool>>(false),
                       .interjections = executor.interjections,
                       .commands = std::move(command_sender),
                       .out = out};
  app::install_approver(session, std::make_shared<ReplApprover>(routing.approvals, out));
  if (command.recovery.resume_mission) {
    agent::restore_from_checkpoint(executor, *command.recovery.resume_mission);
  }

  ReplContext repl{.session = session, .max_tokens = config.max_tokens, .out = out, .err = err};
  // An approval waiting when the run is interrupted is answered no.
  app::RunInterrupts interrupts(executor, err,
                                [approvals = routing.approvals] { approvals->answer(false); });
  // Lines typed during the initial task steer it, however quickly they come.
  if (command.task) routing.working->store(true);
  // Never joined: it may sit in a read of the terminal when the session ends.
  std::thread(repl_stdin_thread, input_fd, routing).detach();

  try {
    write_out(out, repl_banner(executor.tool_context.preview));
    if (command.task) {
      WorkingTurn turn(*routing.working);
      const auto armed = interrupts.arm();
      if (command.recovery.resume_mission) {
        write_out(out, render_turn_result(executor, app::start_task(executor, *command.task,
                                                                    app::TaskStart{.plan = app::PlanRule::follow_up})));
      } else {
        run_fresh_repl_turn(repl, *command.task);
      }
    }
    end_if_asked(repl);
    for (;;) {
      std::optional<std::string> line;
      {
        // Ctrl-C at the prompt ends the session the default way, but only
        // after the warning that staged changes are lost: it wakes this
        // wait, and the warning is printed here.
        const auto armed = interrupts.arm_idle([stop = commands.closer()] { stop.close(); });
        write_out(out, "vireton> ");
        line = commands.recv();
        if (interrupt::foreground_interrupted()) {
          try {
            write_out(out, "\n");
          } catch (const Error&) {
            // The warning falls back to standard error.
          }
          warn_if_staged(repl, /*failing=*/true);
          tell_how_to_resume(repl);
          interrupt::end_as_interrupted();
        }
      }
      if (!line) {
        write_out(out, "\n");
        break;
      }
      if (line->starts_with('/')) {
        SlashOutcome outcome = SlashOutcome::continue_;
        {
          // Ctrl-C ends the command (a verification or a planning request),
          // not the session.
          const auto armed = interrupts.arm();
          outcome = run_slash_command(repl, std::string_view(*line).substr(1));
        }
        end_if_asked(repl);
        if (outcome == SlashOutcome::quit) break;
        continue;
      }
      try {
        WorkingTurn turn(*routing.working);
        const auto armed = interrupts.arm();
        run_turn(repl, *line);
      } catch (...) {
        // Not the turn's failure: the session's own output is gone.
        if (output_closed(repl)) throw;
        const Error error = current_error();
        std::fputs(fmt::format("\nEngine error: {}\n\n", terminal_text(error.alternate())).c_str(),
                   err);
        std::fflush(err);
      }
      end_if_asked(repl);
    }
  } catch (...) {
    commands.close();
    // A report that could not be written after a hangup is no failure.
    end_if_asked(repl);
    if (output_closed(repl)) {
      const std::string text = fmt::format("\nStandard output closed: ending the session ({})\n",
                                           terminal_text(current_error().alternate()));
      std::fputs(text.c_str(), err);
      std::fflush(err);
      tell_how_to_resume(repl);
    }
    warn_if_staged(repl, /*failing=*/true);
    throw;
  }
  commands.close();
  // A hangup also ends the terminal's input, which may be seen first.
  end_if_asked(repl);
  warn_if_staged(repl, /*failing=*/false);
  return 0;
}

int run_repl_command(const app::FrontEndContext& context) {
  const auto* command = std::get_if<app::ReplCommand>(&context.cli.command);
  if (command == nullptr) throw Error("the repl front end was handed another subcommand");
  return run_repl(*command, context, /*input_fd=*/0, stdout, stderr);
}

}  // namespace vireton::serve
