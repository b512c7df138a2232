#pragma once
// Keeping the executor's open mission in step with the agent loop, the one
// place every run ends (the halt handler), and the operations front ends
// call between runs: apply, discard and undo changes.
//
// Every journal write here is skipped when no mission is open; a refused
// or failed append is thrown, the appends before it staying journalled.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/agent/zorid.h"
#include "vireton/records/mission_enums.h"
#include "vireton/records/mission_state.h"
#include "vireton/tools/staged_diff.h"
#include "vireton/tools/tool.h"
#include "vireton/tools/vurori/records.h"

namespace vireton::agent {

// Moves the open mission to `to` with `cause` unless it is there already.
void record_phase_transition(Zorid& executor, records::MissionPhase to, std::string cause);

// At the start of every run: baseline -> plan, then plan -> execute.
void advance_to_execution(Zorid& executor);

// The journal record of a mutating call's output: its changed paths
// relative to the workspace root, and the hash of its text.
void record_consequential_result(Zorid& executor, std::string_view call_id,
                                 std::string_view tool, const tools::ToolOutput& output);

// One pending node per step, "{prefix}-{n}" from 1, each depending on the
// one before it.
std::vector<records::PlanNode> plan_nodes_from_steps(const std::vector<std::string>& steps,
                                                     std::string_view prefix);

// A follow-up turn's new instructions: the mission leaves a finished,
// paused or blocked phase for one that can plan again, and records the
// instructions as its new one-node plan.
void begin_revision(Zorid& executor, std::string_view instructions);

// The whole task's part of a halt: moves the mission to the phase the halt
// implies, journals the finish checkpoint and writes the conversation
// checkpoint. A journal error is thrown; a checkpoint that could not be
// written is not: the reason is returned.
std::optional<std::string> finish_whole_task(Zorid& executor, Halt halt);

// Finishes a run: for a whole task finish_whole_task (the checkpoint's
// failure is kept in the outcome and logged); records the attempt
// episode, composes the summary, traces the halt. A journal error is
// thrown, and then nothing else happens. The files of `rolled_back` that
// no later call changed again are named on a line of their own below the
// summary's first, so nobody takes the disk for what the run wrote.
RunOutcome handle_halt(Zorid& executor, Halt halt, std::uint64_t steps_used,
                       const std::optional<tools::VerificationReport>& report,
                       std::string_view last_text, bool whole_task,
                       const Rollback& rolled_back = {});

// Where a mission's journal stood: which mission, and its last line.
struct JournalMark {
  std::string mission_id;  // "" without a mission
  std::uint64_t sequence = 0;
};
JournalMark journal_mark(const Zorid& executor);

// For a run that ended in an error instead of a halt: when conversations
// persist and the journal has moved on since `before`, a conversation
// checkpoint bound to its new last line, so that the mission stays
// resumable (the last checkpoint would otherwise lie behind the run's
// events for good). A failure of this is only logged: the run's own error
// is the one that matters.
void checkpoint_after_error(Zorid& executor, const JournalMark& before);

// Writes every staged file and re-indexes those readable as text; the
// changed set is left alone.
std::vector<std::filesystem::path> apply_staged_and_reindex(Zorid& executor);
std::vector<std::filesystem::path> apply_selected_and_reindex(
    Zorid& executor, std::span<const tools::HunkSelection> selections);

// The check a user asks for between turns: in a dry run the staged texts'
// syntax, since nothing is on disk to test; otherwise the whole ladder
// over the changed files. Throws when the ladder cannot run.
tools::VerificationReport verify_now(Zorid& executor);

// Drops the staged texts and forgets those paths as changed; files already
// written stay in the changed set (they are still changed on disk).
void forget_staged_changes(Zorid& executor);

// Rewinds to the "turn" checkpoint, re-indexes what is readable again and
// forgets the restored paths as changed. Throws when there is no such
// checkpoint, changing nothing.
std::vector<std::filesystem::path> undo_last_turn(Zorid& executor);

// Re-indexes a path from disk through the workspace jail; a path that
// cannot be read as text is passed over.
void reindex_from_disk(Zorid& executor, const std::filesystem::path& path);

}  // namespace vireton::agent
