/*
 * Keeps the mission journal in step with a run and turns the run's halt into the outcome its
 * caller gets. handle_halt ends that path: for a whole task it first moves the mission's phase and
 * writes the conversation checkpoint, then records the attempt, picks the report to name, and
 * builds the summary and trace events. Around it, other functions bring a mission into execution
 * or reopen it for follow-up instructions, and keep the symbol index and executor.changed in line
 * with files written, discarded or rewound. All of them work on the one Zorid they are given; its
 * mission is optional and is tested before its phase is read.
 */
#include "vireton/agent/mission_ops.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "vireton/agent/halting.h"
#include "vireton/base/error.h"
#include "vireton/base/log.h"
#include "vireton/base/utf8.h"
#include "vireton/mission/begin.h"
#include "vireton/mission/journal.h"
#include "vireton/mission/storage.h"
#include "vireton/mission/trace_event.h"
#include "vireton/mission/tracer.h"
#include "vireton/tools/edit_history.h"
#include "vireton/tools/jail.h"
#include "vireton/tools/jailed_fs.h"
#include "vireton/tools/vurori/ladder.h"
#include "vireton/tools/vurori/report.h"
#include "vireton/tools/vurori/syntax.h"
#include "vireton/tools/workspace_files.h"

namespace vireton::agent {
namespace {

constexpr std::string_view kOpsTarget = "vireton::agent";

using records::MissionPhase;

void append(Zorid& executor, records::MissionEvent event) {
  mission::record_mission_event(executor.mission, std::move(event));
}

// Dereferences the mission without a test, so callers check executor.mission first. It is read
// afresh at each use because a recorded event can move the phase.
MissionPhase phase(const Zorid& executor) { return executor.mission->state.focus.phase; }

void move_mission_for_halt(Zorid& executor, Halt halt) {
  switch (halt) {
    case Halt::done:
      // Only a mission still in execute walks these three phases; one already in verify goes
      // straight to the test below. From execute, a verified verdict ends in handoff, while a
      // partially verified one stops at verify, where begin_revision can pick it up for
      // replanning.
      if (phase(executor) == MissionPhase::execute) {
        record_phase_transition(executor, MissionPhase::evaluate, "execution loop completed");
        record_phase_transition(executor, MissionPhase::challenge,
                                "deterministic evaluation completed");
        record_phase_transition(executor, MissionPhase::verify, "final proof was evaluated");
      }
      if (executor.mission->state.verification.final_verdict ==
              records::VerificationVerdict::verified &&
          phase(executor) == MissionPhase::verify) {
        record_phase_transition(executor, MissionPhase::handoff,
                                "current proof permits operator handoff");
      }
      break;
    case Halt::stuck:
      record_phase_transition(executor, MissionPhase::blocked, "stuck");
      break;
    case Halt::budget_exhausted:
      record_phase_transition(executor, MissionPhase::paused, "budget_exhausted");
      break;
    case Halt::cancelled:
      record_phase_transition(executor, MissionPhase::paused, "cancelled");
      break;
    case Halt::continue_:
      break;
  }
  // Computed after the switch, so it sees the phase the halt led to. Every halt appends a
  // checkpoint, but only handoff marks it safe. At workspace revision 7 the name is
  // finish-revision-7, and two halts at the same revision share that name.
  const bool safe = phase(executor) == MissionPhase::handoff;
  append(executor, records::CheckpointEvent{
                       fmt::format("finish-revision-{}", executor.mission->state.workspace.revision),
                       safe});
}

std::string summary_for(const Zorid& executor, Halt halt,
                        const std::optional<tools::VerificationReport>& report,
                        std::string_view verification, std::string_view last_text,
                        bool whole_task, bool rolled_back) {
  switch (halt) {
    case Halt::done:
      // The done cases are tested in order and the first match wins. Preview comes before the
      // others because its changes are only staged, so neither a rollback nor a verified ending
      // would describe what is on disk.
      if (executor.tool_context.preview) {
        return fmt::format("Finished (preview only, nothing written) \u2014 {}. Final answer: {}",
                           verification, last_text);
      }
      // A run may end done on an answer after its change was refused and
      // undone: that comes first, before what refused it.
      if (rolled_back && report && !report->passed) {
        return fmt::format(
            "Completed, but the change was refused and rolled back \u2014 {}. Final answer: {}",
            verification, last_text);
      }
      // The baseline rule lets a report pass over failures that were there
      // before; such a run is finished but not verified. Nor is one step of
      // a plan, which is checked for syntax alone, nor a run whose judge
      // gave no verdict.
      if (!whole_task || !report || !tools::report_verified(*report)) {
        return fmt::format("Completed, not verified \u2014 {}. Final answer: {}", verification,
                           last_text);
      }
      return fmt::format("Completed and verified \u2014 {}. Final answer: {}", verification,
                         last_text);
    case Halt::stuck:
      return fmt::format(
          "Stopped: consecutive steps made no progress. Verification: {}. Last message: {}",
          verification, last_text);
    case Halt::budget_exhausted:
      return fmt::format("Stopped: step budget of {} exhausted. Verification: {}. Last message: {}",
                         executor.settings.max_steps, verification, last_text);
    case Halt::cancelled: {
      // This turn's changes: a session's earlier turns are not undone by
      // the cancel, nor were they its work.
      const auto still_changed = std::count_if(
          executor.turn_changed.begin(), executor.turn_changed.end(),
          [&](const std::filesystem::path& path) { return executor.changed.contains(path); });
      // A path counts only while it is in both sets: three paths in turn_changed, one of them
      // since erased from executor.changed, give 2.
      std::string text = fmt::format("Cancelled; {} file(s) already changed. Verification: {}.",
                                     still_changed, verification);
      // Cancelled before the model said anything: no message to show.
      if (!last_text.empty()) text += fmt::format(" Last message: {}", last_text);
      return text;
    }
    case Halt::continue_:
      break;
  }
  return {};
}

// "\nRolled back …" naming the rolled-back files whose earlier content
// still stands; empty when there are none.
std::string rollback_line(const Zorid& executor,
                          const std::set<std::filesystem::path>& rolled_back) {
  std::vector<std::string> shown;
  for (const std::filesystem::path& path : rolled_back) {
    // A path that is back in executor.changed was changed again after the rollback, so its earlier
    // content is no longer what stands.
    if (executor.changed.contains(path)) continue;
    shown.push_back(tools::display_workspace_path(executor.tool_context, path));
  }
  // The empty result is also a signal: handle_halt reads it as no rollback standing and then
  // judges the run by its latest report.
  if (shown.empty()) return {};
  return fmt::format("\nRolled back when progress stalled (as before the failed attempt): {}",
                     fmt::join(shown, ", "));
}

}  // namespace

void record_phase_transition(Zorid& executor, MissionPhase to, std::string cause) {
  mission::record_phase_transition(executor.mission, to, std::move(cause));
}

// The two tests follow each other instead of excluding each other: a mission in baseline passes
// through plan to execute in one call, and one in plan takes the second step alone. Any other
// phase is left as it is, so calling this again adds nothing to the journal.
void advance_to_execution(Zorid& executor) {
  if (!executor.mission) return;
  if (phase(executor) == MissionPhase::baseline) {
    record_phase_transition(executor, MissionPhase::plan, "baseline captured");
  }
  if (phase(executor) == MissionPhase::plan) {
    record_phase_transition(executor, MissionPhase::execute, "execution began");
  }
}

void record_consequential_result(Zorid& executor, std::string_view call_id,
                                 std::string_view tool, const tools::ToolOutput& output) {
  if (!executor.mission) return;
  std::vector<std::string> paths;
  paths.reserve(output.changed.size());
  for (const std::filesystem::path& p : output.changed) {
    const auto relative = p.lexically_relative(executor.tool_context.root);
    // Paths below the root are journalled relative to it, others whole. With root /work,
    // /work/src/a.cpp becomes src/a.cpp, while /tmp/b stays /tmp/b instead of turning into
    // ../tmp/b. The empty test covers paths for which lexically_relative finds no relative form.
    const bool under = tools::lies_under(p, executor.tool_context.root) && !relative.empty();
    paths.push_back((under ? relative : p).string());
  }
  append(executor, records::ConsequentialResultEvent{std::string(call_id), std::string(tool),
                                                     !output.is_error,
                                                     mission::sha256_tag(output.content),
                                                     std::move(paths)});
}

// Builds a chain in which each step waits for the one before it. No steps give no nodes, so a
// caller that uses front() must pass at least one.
std::vector<records::PlanNode> plan_nodes_from_steps(const std::vector<std::string>& steps,
                                                     std::string_view prefix) {
  std::vector<records::PlanNode> nodes;
  nodes.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    records::PlanNode node;
    node.id = fmt::format("{}-{}", prefix, i + 1);
    // Ids count from 1 while i counts from 0, so i is the number of the previous node: with prefix
    // "revision" and i = 1, revision-2 depends on revision-1.
    if (i > 0) node.dependencies = {fmt::format("{}-{}", prefix, i)};
    node.status = "pending";
    node.owner = "zorid";
    node.expected_output = steps[i];
    node.proof = "vurori verification bound to the resulting workspace revision";
    node.rollback = "rewind the step checkpoint";
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Brings a mission from the phase its last run ended in to one where follow-up work can start, and
// journals the instructions as a new one-node plan. Phases without a case of their own get the
// plan but no transition before it.
void begin_revision(Zorid& executor, std::string_view instructions) {
  if (!executor.mission) return;
  switch (phase(executor)) {
    case MissionPhase::verify:
      record_phase_transition(executor, MissionPhase::replan, "verification needed revision");
      break;
    case MissionPhase::handoff: {
      append(executor, records::OutcomeDecidedEvent{records::OutcomeDecision::revise,
                                                    std::string(instructions), std::nullopt});
      // A copy is amended, and the change reaches the mission through the event, which also
      // carries the contract revision current at that point. Earlier constraints stay; the
      // instructions are added as one more.
      records::MissionContract contract = executor.mission->state.contract;
      contract.constraints.push_back(fmt::format("operator revision: {}", instructions));
      append(executor, records::ContractAmendedEvent{executor.mission->state.contract_revision,
                                                     std::move(contract),
                                                     "operator revised the delivered outcome"});
      break;
    }
    case MissionPhase::paused:
      record_phase_transition(executor, MissionPhase::execute, "operator resumed the mission");
      break;
    // This route stops at baseline, which the test at the end does not match; advance_to_execution
    // takes the mission on from there.
    case MissionPhase::blocked:
      record_phase_transition(executor, MissionPhase::recon, "operator supplied new direction");
      record_phase_transition(executor, MissionPhase::contract, "revision scope captured");
      record_phase_transition(executor, MissionPhase::baseline, "existing baseline reused");
      break;
    default:
      break;
  }
  std::vector<records::PlanNode> nodes =
      plan_nodes_from_steps({std::string(instructions)}, "revision");
  // Copied out before nodes is moved into the event. The single step passed above gives exactly
  // one node, revision-1, even when the instructions are empty, so front() is valid.
  std::string active = nodes.front().id;
  append(executor, records::PlanRevisedEvent{std::move(nodes), std::move(active),
                                             "operator supplied follow-up instructions"});
  // Covers the verify and handoff routes, once the new plan is in the journal. A paused mission is
  // already back in execute and needs no further step.
  if (phase(executor) == MissionPhase::revise || phase(executor) == MissionPhase::replan) {
    record_phase_transition(executor, MissionPhase::plan, "revision plan accepted for execution");
    record_phase_transition(executor, MissionPhase::execute, "revision execution began");
  }
}

// Moves the mission first, so the conversation checkpoint is taken after the halt's events are
// journalled. Returns the failure text when the checkpoint could not be written, and nothing when
// it was written or when there is no policy identity and none is tried.
std::optional<std::string> finish_whole_task(Zorid& executor, Halt halt) {
  if (executor.mission) move_mission_for_halt(executor, halt);
  if (!executor.policy_identity) return std::nullopt;
  // The run's outcome matters more than its resumability: a checkpoint
  // that cannot be written is reported, not allowed to lose the result.
  try {
    // A missing mission or writer is thrown inside the try so that it ends like a failed write:
    // logged, and returned as text.
    if (!executor.mission) throw Error("no mission to checkpoint");
    if (!executor.checkpoint_conversation) {
      throw Error("no conversation checkpoint writer is installed");
    }
    executor.checkpoint_conversation(executor);
  } catch (...) {
    std::string failure = current_error().alternate();
    log::warn(kOpsTarget, fmt::format("conversation checkpoint not written: {}", failure));
    return failure;
  }
  return std::nullopt;
}

// With whole_task false, the mission's phase and the conversation checkpoint are left alone and a
// done run is summarised as not verified; the attempt, the trace events and the outcome are
// produced either way.
RunOutcome handle_halt(Zorid& executor, Halt halt, std::uint64_t steps_used,
                       const std::optional<tools::VerificationReport>& report,
                       std::string_view last_text, bool whole_task, const Rollback& rolled_back) {
  std::optional<std::string> checkpoint_failure;
  if (whole_task) checkpoint_failure = finish_whole_task(executor, halt);
  record_attempt_episode(executor, halt, report);
  // The line decides whether the rollback still counts. If a.cpp and b.cpp were rolled back and
  // only a.cpp was changed again, it names b.cpp and the refusing report is judged; if both were
  // changed again, it is empty and the latest report is judged.
  const std::string rolled_back_line = rollback_line(executor, rolled_back.files);
  // While the rollback stands the disk holds the tree from before the
  // change, whose checks say nothing of it: the verification that refused
  // the change is the one the ending names.
  const std::optional<tools::VerificationReport>& judged =
      !rolled_back_line.empty() && rolled_back.refused_by ? rolled_back.refused_by : report;
  const std::string verification = tools::render_verification_ending(judged);
  std::string summary = summary_for(executor, halt, judged, verification, last_text, whole_task,
                                    !rolled_back_line.empty());
  summary += rolled_back_line;
  const std::string name(halt_text(halt));
  mission::write_trace_event(executor.tracer,
                             mission::TraceEvent::Halt{steps_used, name, summary});
  mission::write_trace_event(executor.tracer, mission::TraceEvent::TaskFinished{steps_used, name});
  // The outcome carries the latest report even when the summary names the one that refused the
  // change. The summary is moved here, so the Halt event that uses it has to be written before.
  return RunOutcome{list_changed_paths(executor.changed), std::move(summary), report, steps_used,
                    executor.tool_context.preview, halt, std::move(checkpoint_failure)};
}

JournalMark journal_mark(const Zorid& executor) {
  if (!executor.mission) return {};
  return {executor.mission->state.identity.mission_id, executor.mission->sequence};
}

// The caller takes `before` ahead of the work that may fail. A mark still at the same mission and
// sequence 12 means nothing was journalled since, and no checkpoint is written; another mission id
// counts as movement even at an equal sequence. A failing writer is only logged, so it does not
// replace the error that led here.
void checkpoint_after_error(Zorid& executor, const JournalMark& before) {
  if (!executor.policy_identity || !executor.mission || !executor.checkpoint_conversation) return;
  const JournalMark now = journal_mark(executor);
  if (now.mission_id == before.mission_id && now.sequence == before.sequence) return;
  try {
    executor.checkpoint_conversation(executor);
  } catch (...) {
    log::warn(kOpsTarget, fmt::format("conversation checkpoint not written after the run's error: {}",
                                   current_error().alternate()));
  }
}

void reindex_from_disk(Zorid& executor, const std::filesystem::path& path) {
  try {
    const std::filesystem::path full =
        path.is_absolute() ? path : executor.tool_context.root / path;
    std::string text = tools::read_beneath(executor.tool_context.root, full);
    // Text that is not UTF-8 never reaches the index, which keeps whatever it held for this path.
    if (!utf8::is_valid(text)) return;
    executor.symbols.reindex_file(full, text);
  } catch (const std::exception&) {
    // Gone or unreadable: nothing to index.
  }
}

std::vector<std::filesystem::path> apply_staged_and_reindex(Zorid& executor) {
  std::vector<std::filesystem::path> written = tools::apply_all_staged(executor.tool_context);
  // Runs after the apply because the index is rebuilt from what is on disk, and only for the paths
  // the apply reports as written.
  for (const auto& path : written) reindex_from_disk(executor, path);
  return written;
}

std::vector<std::filesystem::path> apply_selected_and_reindex(
    Zorid& executor, std::span<const tools::HunkSelection> selections) {
  std::vector<std::filesystem::path> written =
      tools::apply_selected_hunks(executor.tool_context, selections);
  for (const auto& path : written) reindex_from_disk(executor, path);
  return written;
}

tools::VerificationReport verify_now(Zorid& executor) {
  const repo::LanguageAdapter& adapter = executor.symbols.languages();
  // In preview the changes exist only as staged text, so that text is checked, and for syntax
  // alone. Otherwise the ladder runs over the paths in executor.changed, which makes that set
  // decide what is verified.
  if (executor.tool_context.preview) {
    return tools::syntax_check_staged(executor.vurori.ladder, adapter,
                                      tools::staged_changes(executor.tool_context));
  }
  return tools::run_verification_ladder(executor.vurori.ladder, adapter,
                                        list_changed_paths(executor.changed));
}

void forget_staged_changes(Zorid& executor) {
  // Listed before the discard, because the loop below still needs the paths that were staged.
  const auto staged = tools::staged_changes(executor.tool_context);
  tools::discard_staged(executor.tool_context);
  for (const auto& [path, text] : staged) executor.changed.erase(path);
}

// Needs an edit history holding a "turn" checkpoint to rewind to. Restored paths are reindexed
// after the rewind, from their earlier content, and leave executor.changed, so a later verify_now
// no longer covers them.
std::vector<std::filesystem::path> undo_last_turn(Zorid& executor) {
  tools::RewindResult rewound = executor.tool_context.history->rewind_to("turn");
  for (const auto& path : rewound.restored) {
    reindex_from_disk(executor, path);
    executor.changed.erase(path);
  }
  // A member of a local object is not moved implicitly on return, so without std::move the vector
  // would be copied.
  return std::move(rewound.restored);
}

}  // namespace vireton::agent
