/*
 * Settles whether an answer ends the run and what happens when the model stops getting anywhere.
 * verify_final_answer takes or makes a report, may add the judge's tier, journals the proof, then
 * either sets turn.done or appends a user message saying what is wanted; decide_halt reads that
 * flag, so it has to come after. Enough idle turns lead decide_halt into supervise_stall, which
 * undoes failed work, opens a new attempt and lists what not to repeat. RunState carries the last
 * report, the idle count and the call signatures from one step to the next.
 */
#include "vireton/agent/halting.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "vireton/agent/mission_ops.h"
#include "vireton/agent/system_prompt.h"
#include "vireton/agent/vazir.h"
#include "vireton/base/error.h"
#include "vireton/base/log.h"
#include "vireton/base/utf8.h"
#include "vireton/engine/prompt_fallback.h"
#include "vireton/mission/environment.h"
#include "vireton/mission/episode_recall.h"
#include "vireton/mission/journal.h"
#include "vireton/mission/storage.h"
#include "vireton/mission/trace_event.h"
#include "vireton/tools/edit_history.h"
#include "vireton/tools/jail.h"
#include "vireton/tools/jailed_fs.h"
#include "vireton/tools/sandbox/sandbox.h"
#include "vireton/tools/vurori/ladder.h"
#include "vireton/tools/vurori/report.h"
#include "vireton/tools/vurori/syntax.h"
#include "vireton/tools/workspace_files.h"

namespace vireton::agent {
namespace {

constexpr std::string_view kTarget = "vireton::agent";

constexpr std::string_view kJudgeSystem =
    "You are Vurori, the final verification tier of the Vireton harness. The compiler, linter "
    "and test suite have already passed \u2014 do not re-check those. Judge only what they "
    "cannot: whether the change satisfies the constitution and actually accomplishes the "
    "stated task.";
// With a test still failing from before, or one that no longer runs, "have
// already passed" would be untrue: the user message names what they could
// not verify.
constexpr std::string_view kJudgeSystemNotVerified =
    "You are Vurori, the final verification tier of the Vireton harness. The compiler, linter "
    "and test suite have already run \u2014 do not re-check those; what they could not verify is "
    "named below and is not the change's doing. Judge only what they cannot: whether the change "
    "satisfies the constitution and actually accomplishes the stated task.";

// "Below" relies on supervise_stall appending the tried signatures after this text; with no
// signatures to list, recalled episodes or nothing at all follow.
constexpr std::string_view kSupervisorMessage =
    "SUPERVISOR: consecutive steps made no progress. Do not retry the approaches below. Take a "
    "different approach, or state plainly what is blocking you.";

// Ids of tests the report says ran before the change and have no outcome
// now, in its order, each once.
std::vector<std::string> not_run_tests(const tools::VerificationReport& report) {
  std::vector<std::string> ids;
  for (const tools::VerdictTier& t : report.tiers) {
    for (const std::string& id : t.not_run) {
      // A linear search instead of a set keeps the order in which the report names the ids.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  return ids;
}

// "{label} (tier {n}): {line}" for each line a held-back tier printed anew.
std::vector<std::string> new_output_lines(const tools::VerificationReport& report) {
  std::vector<std::string> lines;
  for (const tools::VerdictTier& t : report.tiers) {
    if (!tools::tier_holds_back(t)) continue;
    for (const std::string& line : t.new_output) {
      // The label and tier are part of the text, so the same line from two tiers counts as two.
      // This whole text is also the key kept in told_new_output, so changing the format changes
      // what counts as already told.
      std::string said = fmt::format("{} (tier {}): {}", t.label, t.tier, line);
      if (std::find(lines.begin(), lines.end(), said) == lines.end()) {
        lines.push_back(std::move(said));
      }
    }
  }
  return lines;
}

}  // namespace

engine::Message user_message(std::string text) {
  return {engine::Role::user, {engine::Content::Text{std::move(text)}}};
}

std::string not_run_message(const std::vector<std::string>& ids) {
  return fmt::format(
      "For your information, not a failure: these tests ran before your change and do not run "
      "now, so nothing checked them: {}. The change stands as it is. If you did not mean to "
      "keep them from running, make them run again; otherwise give your final answer again.",
      tools::name_tests(ids));
}

std::string new_output_message(const std::vector<std::string>& lines) {
  return fmt::format(
      "For your information: since your change, these checks print lines they did not print "
      "before and cannot read, so the change is not verified: {}. The change stands as it is. "
      "If they show something your change broke, mend it; otherwise give your final answer "
      "again.",
      tools::name_tests(lines, 5));
}

// Both members are marked required, yet vurori_judge still checks their types, because a reply
// need not follow the schema.
engine::ToolDefinition submit_verdict_tool() {
  nlohmann::json schema = {
      {"type", "object"},
      {"properties",
       {{"passed", {{"type", "boolean"}}},
        {"reason",
         {{"type", "string"},
          {"description", "One or two sentences. If failing, name the principle violated."}}}}},
      {"required", {"passed", "reason"}}};
  return {"submit_verdict", "Record whether the change satisfies the constitution and the task.",
          std::move(schema)};
}

// Builds the judge's view of the change from the files as they are on disk now, in the order
// given. Files that cannot be resolved, read or decoded are left out without a note, so the text
// may cover fewer files than the change touched.
std::string judge_changed_files_text(const std::filesystem::path& root,
                                     const std::vector<std::filesystem::path>& changed) {
  std::string text;
  for (const std::filesystem::path& path : changed) {
    std::string content;
    try {
      // The jail keeps a link planted in the workspace from showing the
      // judge (and the engine behind it) a file from outside.
      const std::filesystem::path full = tools::resolve_in_workspace(root, path.string());
      content = tools::read_beneath(root, full);
    } catch (const std::exception&) {
      // A path that was deleted or leads outside the root ends up here; one such path must not
      // cost the judge the other files.
      continue;
    }
    // The text becomes part of an engine request, where bytes that are not UTF-8 could not be
    // written as JSON.
    if (!utf8::is_valid(content)) continue;
    std::string block = fmt::format("\n### {}\n```\n{}\n```\n",
                                    tools::display_workspace_path(root, path), content);
    // A block goes in whole or not at all, and the first that does not fit ends the list, even if
    // a later one would. With 100 bytes left, a 120-byte block stops the loop although a 50-byte
    // one follows. The notice itself is not counted, so the result can pass the limit by its
    // length, and it is the entire text when the very first block is too big.
    if (text.size() + block.size() > kJudgeFilesLimit) {
      text += "\n[remaining changed files omitted for length]\n";
      break;
    }
    text += block;
  }
  if (text.empty()) text = "(no readable changed files)";
  return text;
}

// Asks the engine for one verdict on a change whose checks have passed. The first submit_verdict
// call in the reply decides and later ones are ignored. Without a usable boolean the tier is
// worded with no outcome, the reason or the engine's own words going into its detail. An exception
// from the engine is not caught here and reaches the caller.
tools::VerdictTier vurori_judge(Zorid& executor, const std::vector<std::filesystem::path>& changed,
                                const tools::VerificationReport& checked) {
  const std::string files = judge_changed_files_text(executor.vurori.ladder.root, changed);
  const std::string checks = tools::render_judge_checks(checked);
  engine::EngineRequest request;
  request.system = compose_system_prompt(
      executor.constitution,
      tools::report_verified(checked) ? kJudgeSystem : kJudgeSystemNotVerified, nullptr);
  request.messages.push_back(user_message(fmt::format(
      "Task given to the agent:\n{}\n\n{}\nChanged files:\n{}\n\nCall submit_verdict.",
      executor.task, checks, files)));
  request.tools = {submit_verdict_tool()};
  request.max_tokens = executor.settings.max_tokens;
  // Zero temperature keeps the verdict as repeatable as the engine allows.
  request.temperature = 0;
  const engine::Response reply = engine::complete_with_tool_fallback(*executor.engine, request);

  for (const engine::Content& block : reply.content) {
    const auto* use = block.as_tool_use();
    if (use == nullptr || use->name != "submit_verdict") continue;
    const nlohmann::json& input = *use->input;
    std::string reason = "no reason given";
    if (input.is_object()) {
      const auto found = input.find("reason");
      if (found != input.end() && found->is_string()) reason = found->get<std::string>();
    }
    // The order matters: contains comes before the index because operator[] on a const JSON object
    // is undefined for a missing key, and is_boolean comes before get<bool>, which throws on
    // another type. A string such as "true" therefore counts as no verdict.
    if (!input.is_object() || !input.contains("passed") || !input["passed"].is_boolean()) {
      // A verdict that cannot be read is no verdict; passing it would let
      // a garbled reply certify the change.
      return tools::word_judge_tier(fmt::format("judge gave no boolean verdict: {}", reason),
                                    std::nullopt);
    }
    return tools::word_judge_tier(std::move(reason), input["passed"].get<bool>());
  }
  return tools::word_judge_tier(
      fmt::format("no structured verdict returned; engine said: {}", engine::response_text(reply)),
      std::nullopt);
}

// Journals what a report proves about the current workspace revision; without a mission it does
// nothing. Both the model's verify calls and the final check come through here, with `full`
// telling whether the whole ladder was asked for.
void record_verification_proof(Zorid& executor, const tools::VerificationReport& report,
                               bool full) {
  if (!executor.mission) return;
  // Starts false and stays so when no environment was fingerprinted or taking the fingerprint
  // again throws, so an unknown environment counts as a changed one.
  bool unchanged = false;
  if (executor.environment) {
    try {
      unchanged = mission::environment_unchanged(executor.tool_context.root, *executor.environment);
    } catch (const std::exception& e) {
      log::debug(kTarget, fmt::format("environment re-fingerprint failed: {}", e.what()));
    }
  }
  records::VerificationVerdict verdict;
  // A passing report in a changed environment is still rejected. In an unchanged one, a passing
  // syntax-only check (full false) gives partially_verified, and so does a full run that
  // report_verified does not accept.
  if (!report.passed || !unchanged) {
    verdict = records::VerificationVerdict::rejected;
  } else if (full && tools::report_verified(report)) {
    verdict = records::VerificationVerdict::verified;
  } else {
    verdict = records::VerificationVerdict::partially_verified;
  }
  const records::ProofRecord proof = records::build_verification_proof(
      report.passed, unchanged, executor.mission->state.workspace.revision,
      tools::render_verification_ending(report));
  mission::append_journal_event(*executor.mission, records::VerifierVerdictEvent{proof, verdict});
  // Goes after the verdict event because it refers to that proof by its evidence id. A check that
  // was not full says too little about the environment to get such an event.
  if (full && executor.mission) {
    std::string status = verdict == records::VerificationVerdict::verified   ? "passed"
                         : verdict == records::VerificationVerdict::rejected ? "failed"
                                                                               : "partial";
    mission::append_journal_event(
        *executor.mission,
        records::EnvironmentVerificationEvent{std::move(status), proof.evidence_id.value_or("")});
  }
}

void trace_report_tiers(const Zorid& executor, std::uint64_t step,
                        const tools::VerificationReport& report) {
  for (const tools::VerdictTier& tier : report.tiers) {
    mission::write_trace_event(
        executor.tracer, mission::TraceEvent::VuroriVerdict{
                             step, tier.label, tools::tier_recorded_passed(tier), tier.detail});
  }
}

// Checks an answer given without further calls. It prefers a report the last verify call left
// behind, otherwise runs the check that fits the mode: staged syntax for a preview, syntax alone
// in step mode, the full ladder for the rest. Whenever it leaves turn.done false it has also
// appended a user message, so the next request tells the model why its answer did not end the run.
void verify_final_answer(Zorid& executor, RunState& state, TurnRecord& turn,
                         const RunInputs& inputs, std::uint64_t step) {
  const std::vector<std::filesystem::path> changed = list_changed_paths(executor.changed);
  const repo::LanguageAdapter& adapter = executor.symbols.languages();
  tools::VerificationReport report;
  // A verify call's report stands in for the final check only when it
  // covered every tier the final check would run: a syntax-only check
  // says nothing about the tests a change may have broken.
  const bool pending_covers =
      state.pending_full || executor.tool_context.preview || inputs.step_mode;
  if (state.pending_report && pending_covers) {
    report = std::move(*state.pending_report);
    state.pending_report.reset();
  } else if (executor.tool_context.preview) {
    const auto staged = tools::staged_changes(executor.tool_context);
    report = tools::syntax_check_staged(executor.vurori.ladder, adapter, staged);
  } else if (inputs.step_mode) {
    report = tools::syntax_check_paths(executor.vurori.ladder, adapter, changed);
  } else {
    report = tools::run_verification_ladder(executor.vurori.ladder, adapter, changed);
  }
  // Also drops a pending report that did not cover enough, so that it cannot stand in for a later
  // answer's check.
  state.pending_report.reset();
  // What a run of the task left that could not be ended may still change
  // the workspace, whatever the checks found: nothing is verified then. No
  // change of the model's can end it, so the answer is not sent back.
  if (const std::string left =
          executor.tool_context.survivors ? executor.tool_context.survivors->described() : "";
      !left.empty()) {
    // Only the tiers change; report.passed keeps its value, which is what lets an otherwise
    // passing answer still end the run.
    report.tiers.insert(report.tiers.begin(), tools::word_survivors(left));
  }

  // A report whose one-line summary is the last one's repeats it, whatever
  // its details say (a test runner's timing line differs every run).
  if (!state.last_report || tools::render_verification_report(*state.last_report) !=
                                tools::render_verification_report(report)) {
    trace_report_tiers(executor, step, report);
  }

  // The judge costs an engine call, so it is asked only about a full, non-preview check that
  // passed and looked at code. Its prompt assumes the other tiers have already run.
  if (!inputs.step_mode && report.passed && !report.preview && tools::report_checked_code(report) &&
      executor.settings.judge) {
    tools::VerdictTier verdict = vurori_judge(executor, changed, report);
    const bool skipped = tools::tier_skipped(verdict);
    mission::write_trace_event(executor.tracer,
                               mission::TraceEvent::VuroriVerdict{
                                   step, verdict.label, tools::tier_recorded_passed(verdict),
                                   skipped ? "skipped: " + verdict.detail : verdict.detail});
    // A skipped judge leaves the ladder's result standing, while a real verdict replaces it, so a
    // refusal turns a passing report into a failed one. The tier is appended in both cases and
    // shows up in the ending.
    if (!skipped) report.passed = verdict.state == tools::TierState::passed;
    report.tiers.push_back(std::move(verdict));
  }

  // Has to follow the judge, or a change the judge refused would be journalled as verified.
  record_verification_proof(executor, report, !inputs.step_mode);

  if (report.passed) {
    // When action is required, passing checks are not enough: with no successful mutation they
    // only show that the untouched tree is sound. A rollback sets the count back to 0, so work
    // that was undone does not satisfy this either.
    if (state.successful_mutations > 0 || !inputs.require_action) {
      turn.done = true;
      // Tests the change keeps from running stay named in the ending; the
      // model hears of them once, while it has a step left to act on it,
      // in case it did not mean that.
      std::vector<std::string> vanished;
      for (std::string& id : not_run_tests(report)) {
        if (!state.told_not_run.contains(id)) vanished.push_back(std::move(id));
      }
      // So are lines a check prints anew that it cannot read.
      std::vector<std::string> printed;
      for (std::string& line : new_output_lines(report)) {
        if (!state.told_new_output.contains(line)) printed.push_back(std::move(line));
      }
      std::vector<std::string> told;
      // With max_steps 10, a test that vanished at step 9 is told and costs one more turn; the
      // same answer at step 10 stays done, since nobody could act on the message. Remembering the
      // ids keeps the next answer from being held up by them again.
      if (!vanished.empty() && step < inputs.max_steps) {
        state.told_not_run.insert(vanished.begin(), vanished.end());
        told.push_back(not_run_message(vanished));
      }
      if (!printed.empty() && step < inputs.max_steps) {
        state.told_new_output.insert(printed.begin(), printed.end());
        told.push_back(new_output_message(printed));
      }
      if (!told.empty()) {
        turn.done = false;
        executor.messages.push_back(user_message(fmt::format("{}", fmt::join(told, "\n\n"))));
      }
    } else {
      turn.done = false;
      executor.messages.push_back(user_message(std::string(kNothingChangedMessage)));
    }
  } else {
    turn.done = false;
    executor.messages.push_back(user_message(tools::render_verify_tool_result(report)));
  }
  // Stored last, because the tracing above compares against the previous report, and
  // supervise_stall later reads this one to decide on a rollback.
  state.last_report = std::move(report);
}

// Turns the outcome of a step into a halt. The order of the tests sets the priority: an answer
// accepted on the last step is done, not budget_exhausted, and a stall on the last step ends the
// run without paying for a redirect.
Halt decide_halt(Zorid& executor, RunState& state, const TurnRecord& turn,
                 const RunInputs& inputs, std::uint64_t step) {
  // A turn without calls counts as idle too, so answers that keep being sent back add up to a
  // stall. Any changed file resets the count, even when the call was a repeat.
  const bool no_progress = (turn.calls == 0 || turn.repeated) && turn.changed == 0;
  state.no_progress = no_progress ? state.no_progress + 1 : 0;
  if (turn.done == true) return Halt::done;
  if (step >= inputs.max_steps) return Halt::budget_exhausted;
  if (state.no_progress >= inputs.stuck_after) {
    // The first stall redirects, the next one halts. With stuck_after 3, idle steps 1 to 3 trigger
    // supervise_stall, which zeroes the count, and idle steps 4 to 6 then return stuck.
    if (state.redirected) return Halt::stuck;
    state.redirected = true;
    supervise_stall(executor, state, step);
  }
  return Halt::continue_;
}

void begin_attempt(Zorid& executor) {
  // The counter stops at its maximum instead of wrapping to 0, which would reuse the names of
  // earlier attempts.
  executor.attempt_seq = executor.attempt_seq == UINT64_MAX ? UINT64_MAX : executor.attempt_seq + 1;
  // The mark must be set before the new attempt writes anything: supervise_stall later rewinds to
  // the attempt by its name, and edits made before the mark would not belong to it.
  executor.tool_context.history->mark_attempt(executor.attempt_seq);
  executor.current_attempt = fmt::format("attempt-{}", executor.attempt_seq);
}

// Closes the stuck attempt and starts another. The sequence is strict: the episode is recorded
// while the attempt's name and changed files still stand, the rollback needs the old name, and
// only then does begin_attempt replace it. Failures in rolling back or replanning are logged and
// the redirect goes ahead without them.
void supervise_stall(Zorid& executor, RunState& state, std::uint64_t step) {
  std::vector<std::string> forbidden(state.recent_signatures.begin(),
                                     state.recent_signatures.end());
  record_attempt_episode(executor, Halt::stuck, state.last_report);
  if (executor.settings.memory) {
    mission::append_episode(executor.episodes,
                            mission::Episode::Redirect{executor.current_attempt, forbidden,
                                                       "stuck", executor.task});
  }

  // Work is undone only when the last report failed; after a passing report, or with none, the
  // files stay as the attempt left them.
  if (state.last_report && !state.last_report->passed && !executor.current_attempt.empty()) {
    try {
      const tools::RewindResult rewound =
          executor.tool_context.history->rewind_to(executor.current_attempt);
      for (const auto& path : rewound.restored) {
        reindex_from_disk(executor, path);
        // The symbol index and the changed set have to follow the files back, or later checks
        // would run over paths that no longer differ.
        executor.changed.erase(path);
        state.rolled_back.files.insert(path);
      }
      // Keeps the failed report beside the restored files; dispatch_tool_calls clears it as soon
      // as a turn changes something, because the tree is then a different one.
      state.rolled_back.refused_by = state.last_report;
      // The attempt's work is undone: its mutations no longer stand as
      // evidence that the task was acted on.
      state.successful_mutations = 0;
    } catch (const std::exception& e) {
      log::warn(kTarget, fmt::format("could not roll back {}: {}", executor.current_attempt,
                                     e.what()));
    }
  }

  // Copied because begin_attempt overwrites current_attempt, while the trace event at the end must
  // name the attempt that got stuck.
  const std::string stuck_attempt = executor.current_attempt;
  executor.attempt_parent = executor.current_attempt;
  begin_attempt(executor);

  // Replans only for a run that still has planned steps. An empty plan or an exception keeps the
  // old remainder, so the list of open work is never lost here.
  if (!executor.plan_remainder.empty()) {
    std::string avoid;
    if (!forbidden.empty()) {
      avoid = fmt::format("\nDo not retry these calls:\n{}", fmt::join(forbidden, "\n"));
    }
    const std::string planning_task =
        fmt::format("{}\n\nRemaining work:\n{}{}", executor.task,
                    fmt::join(executor.plan_remainder, "\n"), avoid);
    try {
      Plan plan = vazir_plan(*executor.engine, executor.constitution, &executor.symbols,
                             planning_task, executor.settings.max_tokens);
      if (!plan.steps.empty()) executor.plan_remainder = std::move(plan.steps);
    } catch (const std::exception& e) {
      log::warn(kTarget, fmt::format("replanning after a stall failed: {}", e.what()));
    }
  }

  std::string message(kSupervisorMessage);
  if (!forbidden.empty()) {
    message += "\nAlready tried:\n";
    for (const std::string& signature : forbidden) message += "- " + signature + "\n";
  }
  if (auto recall = mission::episode_recall_for_task(executor.settings.memory, executor.episodes,
                                                      executor.task)) {
    message += "\n" + *recall;
  }
  executor.messages.push_back(user_message(std::move(message)));
  mission::write_trace_event(executor.tracer,
                             mission::TraceEvent::Redirected{step, stuck_attempt, forbidden});
  // Moved only now, after the message and the trace event have used it. dispatch_tool_calls checks
  // this list as well as the recent one, so clearing recent_signatures does not let the model
  // repeat these calls unnoticed.
  state.forbidden_signatures = std::move(forbidden);
  state.recent_signatures.clear();
  state.no_progress = 0;
}

// Remembers how an attempt ended. It reads the current name, parent and changed set, so it must be
// called before any of them is reset; before the first attempt, or with memory off, it does
// nothing.
void record_attempt_episode(Zorid& executor, Halt halt,
                            const std::optional<tools::VerificationReport>& report) {
  if (executor.current_attempt.empty() || !executor.settings.memory) return;
  std::vector<std::string> changed;
  for (const auto& path : executor.changed) changed.push_back(path.string());
  mission::append_episode(
      executor.episodes,
      mission::Episode::Attempt{executor.current_attempt, executor.attempt_parent,
                                std::string(halt_text(halt)), std::move(changed),
                                tools::render_verification_ending(report), executor.task});
}

// The memory setting governs only the episode; the trace event is written either way. The episode
// takes copies because both strings are moved into the trace event afterwards.
void record_hypothesis(Zorid& executor, std::uint64_t step, std::string signature,
                       std::string detail) {
  if (executor.settings.memory) {
    mission::append_episode(executor.episodes,
                            mission::Episode::Hypothesis{executor.task, signature, detail, step});
  }
  mission::write_trace_event(executor.tracer, mission::TraceEvent::Hypothesis{
                                                  step, std::move(signature), std::move(detail)});
}

}  // namespace vireton::agent
