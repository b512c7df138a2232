/*
 * Runs an agent session driven by commands that arrive as input lines, and answers with a stream
 * of events. A reader thread receives the lines and fills a command channel; the calling thread
 * takes one item at a time, lets the command loop act on the shared executor, and sends the
 * results as events. A failing command becomes an error event and the loop goes on, so the session
 * ends only once the command channel closes. The approver and the reader share the pending
 * permission state, and the loss of output cancels the running command and closes the queue.
 */
#include "vireton/serve/command_loop.h"

#include <fmt/core.h>

#include <cstdlib>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "vireton/agent/compaction.h"
#include "vireton/agent/context_budget.h"
#include "vireton/agent/conversation_checkpoint.h"
#include "vireton/agent/mission_ops.h"
#include "vireton/agent/plan_execution.h"
#include "vireton/agent/vazir.h"
#include "vireton/app/plan_run.h"
#include "vireton/base/error.h"
#include "vireton/base/utf8.h"
#include "vireton/engine/budget.h"
#include "vireton/mission/environment.h"
#include "vireton/mission/journal.h"
#include "vireton/mission/tracer.h"
#include "vireton/records/journal.h"
#include "vireton/records/mission_enums.h"
#include "vireton/serve/permissions.h"
#include "vireton/tools/jail.h"
#include "vireton/tools/staged_diff.h"
#include "vireton/tools/vurori/report.h"
#include "vireton/tools/workspace_files.h"

namespace vireton::serve {

namespace {

// Only the reader sees these commands; reaching the loop is a bug here.
[[noreturn]] void invariant_failure(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  // Flushed by hand because abort does not promise to write out stdio buffers.
  std::fflush(stderr);
  std::abort();
}

std::vector<std::string> display_paths(const agent::Zorid& executor,
                                       const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    out.push_back(tools::display_workspace_path(executor.tool_context, path));
  }
  return out;
}

// Counts symbols, not files: two files holding 3 and 5 symbols give 8.
std::uint64_t symbol_total(const agent::Zorid& executor) {
  std::uint64_t n = 0;
  for (const auto& [file, symbols] : executor.symbols.files()) n += symbols.size();
  return n;
}

class CommandLoop {
 public:
  CommandLoop(agent::Zorid& executor, const Sender<ServeEvent>& events, std::uint32_t max_tokens)
      : executor_(executor), events_(events), max_tokens_(max_tokens) {}

  // Carries out one command; its failure is thrown.
  void run(const Command& command) {
    // Overload resolution picks the handler from the type the variant holds, so a command type
    // added to the variant needs its own carry_out here before this compiles.
    std::visit([&](const auto& c) { carry_out(c); }, command);
  }

 private:
  void emit(ServeEvent event) const { events_.send(std::move(event)); }

  // The callback sends the plan while start_task is still running, so a client sees the steps
  // ahead of the outcome event. It borrows this loop by reference and must not be called after
  // start_task has returned.
  void carry_out(const cmd::Task& c) {
    const agent::RunOutcome outcome = app::start_task(
        executor_, c.text,
        app::TaskStart{.plan = app::PlanRule::planner,
                       .planned = [&](const agent::Plan& plan) { emit(ev::Plan{plan.steps}); }});
    send_outcome_event(executor_, outcome, events_);
  }
  // Takes the follow_up rule and sets no planned callback, so no plan event is sent from here,
  // only the outcome.
  void carry_out(const cmd::Resume& c) {
    const agent::RunOutcome outcome =
        app::start_task(executor_, c.text, app::TaskStart{.plan = app::PlanRule::follow_up});
    send_outcome_event(executor_, outcome, events_);
  }
  // Plans without starting a run: the steps are the whole answer and no outcome event follows.
  void carry_out(const cmd::Plan& c) {
    emit(ev::Plan{app::plan_task(executor_, c.text, app::PlanRule::planner).steps});
  }
  void carry_out(const cmd::Diffs&) { send_staged_diffs(executor_, events_); }
  void carry_out(const cmd::Apply&) {
    emit(ev::Applied{display_paths(executor_, agent::apply_staged_and_reindex(executor_))});
  }
  void carry_out(const cmd::ApplyHunks& c) {
    const auto written = agent::apply_selected_and_reindex(executor_, c.selection);
    emit(ev::Applied{display_paths(executor_, written)});
    // Sent after the write, so the client's view is replaced by what is staged once the selected
    // hunks have been handled.
    send_staged_diffs(executor_, events_);
  }
  void carry_out(const cmd::Discard&) {
    agent::forget_staged_changes(executor_);
    emit(ev::Discarded{});
  }
  void carry_out(const cmd::Verify&) {
    const tools::VerificationReport report = agent::verify_now(executor_);
    ev::Verdict verdict{.passed = report.passed,
                        .summary = tools::render_verification_report(report),
                        .dry_run = report.preview,
                        .tiers = {}};
    // The tier's pass mark comes from tier_recorded_passed, while the overall one is taken from
    // the report as it stands; neither is worked out from the other here.
    for (const tools::VerdictTier& t : report.tiers) {
      verdict.tiers.push_back(ev::TierEntry{.tier = t.tier,
                                            .label = t.label,
                                            .passed = tools::tier_recorded_passed(t),
                                            .detail = t.detail});
    }
    emit(std::move(verdict));
  }
  // The totals are sent with or without a name. A name adds one hit for each exact match, written
  // as path, line and signature, such as "src/a.cpp:12: int f()"; a name that matches nothing
  // gives an empty hit list, not an error.
  void carry_out(const cmd::Index& c) {
    ev::Index index{
        .symbols = symbol_total(executor_), .files = executor_.symbols.file_count(), .hits = {}};
    if (c.name) {
      for (const repo::Symbol* s : executor_.symbols.lookup_exact(*c.name)) {
        index.hits.push_back(
            fmt::format("{}:{}: {}", s->path, s->start_line, s->signature));
      }
    }
    emit(std::move(index));
  }
  // Clears the conversation and the list of changed files only. Staged changes, settings and the
  // mission are not touched here.
  void carry_out(const cmd::Reset&) {
    executor_.messages.clear();
    executor_.changed.clear();
    emit(ev::Reset{});
  }
  void carry_out(const cmd::State&) { send_state_event(executor_, events_); }
  // Stores the new limits first, then sends the state, whose budget figures are computed afresh
  // from the settings, so the reply shows what the new limits come to.
  void carry_out(const cmd::SetContext& c) {
    executor_.settings.assigned_tokens = c.context_window;
    executor_.settings.compact_at_tokens = c.compact_at;
    send_state_event(executor_, events_);
  }
  void carry_out(const cmd::Undo&) {
    emit(ev::Undone{display_paths(executor_, agent::undo_last_turn(executor_))});
  }
  // Both checks come before the append, so a refused command leaves the journal as it was.
  void carry_out(const cmd::Accept& c) {
    if (utf8::is_blank(c.reason)) throw Error("acceptance reason is required");
    if (!at_handoff()) throw Error("accept requires a mission at handoff");
    mission::append_journal_event(
        *executor_.mission,
        records::OutcomeDecidedEvent{.decision = records::OutcomeDecision::accepted,
                                     .reason = c.reason,
                                     .checkpoint = std::nullopt});
    emit(ev::MissionDecision{.decision = "accepted", .phase = "accepted", .files = {}});
  }
  void carry_out(const cmd::Revert& c) {
    if (utf8::is_blank(c.reason)) throw Error("revert reason is required");
    if (!at_handoff()) throw Error("revert requires a mission at handoff");
    const auto& snapshots = executor_.mission->state.workspace.snapshots;
    // Must precede back(), which is undefined on an empty vector.
    if (snapshots.empty()) throw Error("mission has no safe handoff checkpoint");
    // Copied rather than referenced: snapshots refers into the mission state, and undo_last_turn
    // is given the executor that owns it. The journal has to name the checkpoint that was last
    // before the undo.
    const std::string checkpoint = snapshots.back();
    const std::vector<std::filesystem::path> restored = agent::undo_last_turn(executor_);
    // Recorded after the undo, so an undo that throws leaves no reverted decision in the journal.
    mission::append_journal_event(
        *executor_.mission,
        records::OutcomeDecidedEvent{.decision = records::OutcomeDecision::reverted,
                                     .reason = c.reason,
                                     .checkpoint = checkpoint});
    emit(ev::MissionDecision{
        .decision = "reverted", .phase = "reverted", .files = display_paths(executor_, restored)});
  }
  // This and the handlers like it exist because the visit needs an overload for every command
  // type; being called means the routing ahead of the loop has broken, so the process stops.
  void carry_out(const cmd::Capabilities&) {
    invariant_failure("capabilities are routed, never dispatched");
  }
  void carry_out(const cmd::Interject&) {
    invariant_failure("interjections are routed, never dispatched");
  }
  void carry_out(const cmd::Permission&) {
    invariant_failure("permission replies are routed, never dispatched");
  }
  void carry_out(const cmd::Shutdown&) { invariant_failure("handled by the caller"); }

  // The mission is tested first because a session may have none, and then counts as not at
  // handoff.
  bool at_handoff() const {
    return executor_.mission &&
           executor_.mission->state.focus.phase == records::MissionPhase::handoff;
  }

  agent::Zorid& executor_;
  const Sender<ServeEvent>& events_;
  std::uint32_t max_tokens_;
};

}  // namespace

// Joins two views of the staged changes: the diffs give path, counts and hunks, the staged list
// gives the full new text. One event is sent even when nothing is staged, with an empty file list.
void send_staged_diffs(const agent::Zorid& executor, const Sender<ServeEvent>& events) {
  const auto staged = tools::staged_changes(executor.tool_context);
  const std::vector<tools::StagedDiff> diffs = tools::staged_diffs(executor.tool_context);
  ev::Diffs out;
  out.files.reserve(diffs.size());
  for (const tools::StagedDiff& diff : diffs) {
    ev::FileEntry entry{.path = diff.path,
                        .unified = diff.unified,
                        .added = diff.added,
                        .removed = diff.removed,
                        .content = {},
                        .existed = diff.existed,
                        .hunks = {}};
    // Diff paths are joined to the workspace root before being compared with the staged paths. If
    // none matches, the entry keeps its empty content.
    const std::filesystem::path full = executor.tool_context.root / diff.path;
    for (const auto& [path, text] : staged) {
      if (path == full) {
        entry.content = text;
        break;
      }
    }
    for (const tools::StagedHunk& h : diff.hunks) {
      entry.hunks.push_back(ev::HunkEntry{
          .id = h.id, .header = h.header, .body = h.body, .added = h.added, .removed = h.removed});
    }
    out.files.push_back(std::move(entry));
  }
  events.send(std::move(out));
}

// Only a halt of done counts as success; any other halt is still reported with its text, steps and
// changed files. A dry run is followed by the staged diffs, so the outcome event comes first.
void send_outcome_event(const agent::Zorid& executor, const agent::RunOutcome& outcome,
                        const Sender<ServeEvent>& events) {
  events.send(ev::Outcome{.halt = std::string(agent::halt_text(outcome.halt)),
                          .succeeded = outcome.halt == agent::Halt::done,
                          .steps_used = outcome.steps_used,
                          .summary = outcome.summary,
                          .changed = display_paths(executor, outcome.changed),
                          .dry_run = outcome.dry_run});
  if (outcome.dry_run) send_staged_diffs(executor, events);
}

// Builds the snapshot without changing the executor. With no mission, the id, phase and revision
// stay unset and the pending count is 0.
ev::State state_event(const agent::Zorid& executor) {
  // The executor's own threshold is left alone: the figures come from the
  // settings alone.
  std::uint64_t threshold = agent::kNoCompaction;
  const std::optional<std::uint32_t> window = executor.engine->context_window();
  const agent::ContextBudget budget =
      agent::apply_context_budget(executor.settings, window, threshold);
  ev::State state{.engine_context_tokens = window,
                  .assigned_context_tokens = budget.budget,
                  .input_limit_tokens = budget.input_limit,
                  .compact_at_tokens = budget.compact_at,
                  .completion_reserve_tokens = budget.completion,
                  .protocol_reserve_tokens = budget.protocol,
                  .estimated_conversation_tokens = agent::estimate_tokens(executor.messages),
                  .compaction_enabled = executor.settings.compaction_enabled,
                  .mission_id = std::nullopt,
                  .mission_phase = std::nullopt,
                  .workspace_revision = std::nullopt,
                  .pending_actions = 0};
  if (executor.mission) {
    const records::MissionState& m = executor.mission->state;
    state.mission_id = m.identity.mission_id;
    state.mission_phase = std::string(records::spelling(m.focus.phase));
    state.workspace_revision = m.workspace.revision;
    state.pending_actions = m.pending_actions.size();
  }
  return state;
}

void send_state_event(const agent::Zorid& executor, const Sender<ServeEvent>& events) {
  events.send(state_event(executor));
}

// Returns after the command channel has closed and the reader thread has been joined. It owns the
// session for that whole time, which keeps the executor reference used by the loop valid.
void run_serve_mode(app::Session session, Receiver<InputLine> lines, Sender<ServeEvent> events,
                    const std::optional<std::string>& resume_mission, std::uint32_t max_tokens,
                    std::FILE* err, std::shared_ptr<LostOutput> lost) {
  agent::Zorid& executor = session.executor;
  // The approver and the reader get the same pending set and permissions flag, which is how a
  // reply read on one thread reaches a question asked on the other. The interjections are the
  // executor's own.
  ReaderShared shared{.pending = std::make_shared<PendingPermissions>(),
                      .permissions = std::make_shared<std::atomic<bool>>(false),
                      .interjections = executor.interjections};
  app::install_approver(
      session, std::make_shared<ServeApprover>(events, shared.pending, shared.permissions));
  // Serve mode has no cancel command: the flag is set only when output is
  // lost, which may come while a task plans, before its run starts.
  executor.cancel_cleared_at_run_start = false;
  if (lost) {
    executor.tracer.echo_lost =
        std::make_shared<const mission::EchoLost>([lost](const Error& e) { lost->lose(e); });
  }
  // Done before the ready event and before the reader thread exists: a failed restore throws out
  // of here with nothing announced and no thread left to join.
  if (resume_mission) agent::restore_from_checkpoint(executor, *resume_mission);

  // Ready and the first idle are sent before the reader starts, so no event of the reader's can
  // come ahead of them.
  events.send(ev::Ready{.workspace = executor.tool_context.root.string(),
                        .engine = std::string(executor.engine->name()),
                        .constitution = executor.constitution.source,
                        .symbols = symbol_total(executor),
                        .files = executor.symbols.file_count(),
                        .dry_run = executor.tool_context.preview,
                        .max_steps = executor.settings.max_steps});
  events.send(ev::Idle{});

  auto [command_sender, commands] = make_channel<CommandItem>(kWaitingCommands);
  // Taken now because the next statement moves the line receiver into the reader thread; this
  // closer is what remains here to stop it.
  const ChannelCloser<InputLine> stop_reader = lines.closer();
  std::thread reader(serve_command_reader, std::move(lines), std::move(command_sender), shared,
                     events, err);
  if (lost) {
    // Nobody can see what a run does any more, nor answer it: the running
    // command ends as a cancelled run (the quota refuses every engine call
    // still to come), and nothing queued runs.
    lost->on_loss([cancel = executor.cancel, quota = executor.quota, pending = shared.pending,
                   stop = commands.closer()] {
      // The flag is raised before pending questions are denied, so a run that continues after a
      // denial already finds itself cancelled. The captures are held by value, as the loss may be
      // noticed on another thread.
      cancel->store(true);
      if (quota) quota->close();
      deny_pending_permissions(*pending);
      stop.close();
    });
  }

  CommandLoop loop(executor, events, max_tokens);
  // Ends when recv yields nothing. For each item taken, bad line or command, the loop sends one
  // idle event last, which tells the client that the item is finished.
  while (std::optional<CommandItem> item = commands.recv()) {
    if (const auto* bad = std::get_if<BadLine>(&*item)) {
      events.send(ev::Error{bad->message});
      events.send(ev::Idle{});
      continue;
    }
    // "shutdown" never comes this way: the reader closes the channel.
    const Command& command = std::get<Command>(*item);
    try {
      loop.run(command);
    } catch (...) {
      events.send(ev::Error{current_error().alternate()});
    }
    events.send(ev::Idle{});
  }

  // Replaces the loss handler with an empty one before the shutdown below, so a later loss no
  // longer acts on this session's cancel flag, quota or queue.
  if (lost) lost->on_loss({});
  // Both channels are closed before the join, which would otherwise wait on a reader that still
  // has input to wait for. The join itself cannot be left out: destroying a joinable std::thread
  // terminates the process.
  stop_reader.close();
  commands.close();
  reader.join();
}

}  // namespace vireton::serve
