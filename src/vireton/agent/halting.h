#pragma once
// What happens when the engine offers a final answer, and whether a run
// goes on after a turn: Vurori verifies the workspace (the deterministic
// ladder, then the model-judgement tier), the verification is journalled
// against a fresh environment fingerprint, and the halting decision counts
// turns without progress, redirecting the first stall of a run and ending
// the second.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/agent/zorid.h"
#include "vireton/engine/conversation.h"
#include "vireton/tools/vurori/records.h"

namespace vireton::agent {

// The changed-files text the judge reads is capped at this many bytes.
inline constexpr std::size_t kJudgeFilesLimit = 24000;

inline constexpr std::string_view kNothingChangedMessage =
    "Nothing has been changed or run this turn, so there is nothing to verify and the task "
    "cannot be considered done. Reading a file tells you what to do; it is not doing it. "
    "Either carry out the task with write_file, edit_file or run, or state plainly what is "
    "blocking you.";

// What the model is told, once, of tests that ran before the change and
// do not run now: information, not a failure.
std::string not_run_message(const std::vector<std::string>& ids);

// What the engine is told, once, of lines a tier prints since the change
// that it did not print before and cannot read (`lines`: "{label} (tier
// {n}): {line}").
std::string new_output_message(const std::vector<std::string>& lines);

// The judge's one tool.
engine::ToolDefinition submit_verdict_tool();

// The changed files as the judge reads them, each read through the
// workspace jail below `root` (a path outside it, or unreadable as text,
// is left out).
std::string judge_changed_files_text(const std::filesystem::path& root,
                                     const std::vector<std::filesystem::path>& changed);

// The model-judgement tier (tier 4, "constitution"). A reply without a
// submit_verdict call, or whose "passed" is not a boolean, gives a skipped
// tier: no verdict, never a pass. The engine's error is thrown. The judge
// is told that the checks of `checked` pass, or what they could not verify
// and that everything else they check passes.
tools::VerdictTier vurori_judge(Zorid& executor, const std::vector<std::filesystem::path>& changed,
                                const tools::VerificationReport& checked);

// Journals the proof of a verification (and, for a full one, the
// environment verification); nothing without a mission. A tier that is
// not verified keeps the verdict at partially verified.
void record_verification_proof(Zorid& executor, const tools::VerificationReport& report,
                               bool full);

// A vurori_verdict trace event per tier.
void trace_report_tiers(const Zorid& executor, std::uint64_t step,
                        const tools::VerificationReport& report);

// A reply without tool calls and with text: verifies it, sets turn.done,
// replaces last_report, and tells the engine why it is not done. A report
// that passes with tests that no longer run is told to the engine once per
// test and run, as information, while a step is left: the answer is then
// not yet done.
void verify_final_answer(Zorid& executor, RunState& state, TurnRecord& turn,
                         const RunInputs& inputs, std::uint64_t step);

// The decision at the end of every turn: continue, done, stuck or
// budget_exhausted. The first stall of a run redirects instead.
Halt decide_halt(Zorid& executor, RunState& state, const TurnRecord& turn,
                 const RunInputs& inputs, std::uint64_t step);

// The redirect: closes the stuck attempt (rolling it back when its last
// verification failed), opens the next, replans a step-by-step plan's
// remainder, and tells the engine what not to repeat. Never fails.
void supervise_stall(Zorid& executor, RunState& state, std::uint64_t step);

// Opens the next attempt: its number, its edit-history checkpoint, and
// current_attempt.
void begin_attempt(Zorid& executor);

void record_attempt_episode(Zorid& executor, Halt halt,
                            const std::optional<tools::VerificationReport>& report);
void record_hypothesis(Zorid& executor, std::uint64_t step, std::string signature,
                       std::string detail);

// A user message of one text block.
engine::Message user_message(std::string text);

}  // namespace vireton::agent
