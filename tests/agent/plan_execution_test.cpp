/*
 * Checks how a plan becomes a series of step loop runs, and how the task is then followed up,
 * cancelled, undone, persisted and resumed. execute_plan opens the conversation and calls a runner
 * for the plan steps its budget reaches and then for a final pass, or just once when the plan runs
 * whole; run_task_turn adds a later instruction to that conversation. Many tests swap the loop for
 * a scripted runner to read budgets and messages exactly, while others let the real loop talk to a
 * scripted engine.
 */
#include "vireton/agent/plan_execution.h"

#include <algorithm>
#include <fstream>
#include <chrono>
#include <functional>
#include <numeric>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/executor_fixture.h"
#include "agent/loop_fixture.h"
#include "support/build_paths.h"
#include "support/failure.h"
#include "support/sanitizer_options.h"
#include "support/temp_dir.h"
#include "vireton/agent/conversation_checkpoint.h"
#include "vireton/agent/mission_ops.h"
#include "vireton/base/error.h"
#include "vireton/base/process.h"
#include "vireton/mission/trace_event.h"
#include "vireton/repo/dededa/language_set.h"
#include "vireton/repo/rovav/gate.h"
#include "vireton/repo/rovav/scan.h"
#include "vireton/tools/edit_history.h"

namespace vireton::agent {
namespace {

using vireton::testing::failure;
using vireton::testing::TempDir;
using testing::parts_for;

// Stands in for the step loop: remembers what each run was given and what
// the conversation said when it started, and answers as scripted.
struct ScriptedRuns {
  // What one run saw at its start, copied out so that later changes to the executor do not alter
  // the record.
  struct Call {
    RunInputs inputs;
    std::string last_message;
    // The message before the step's heading: how the step before it ended.
    std::string before_last;
    // The plan steps still waiting behind the one being run; empty for a final pass or a plan run
    // whole.
    std::vector<std::string> remainder;
  };
  using Act = std::function<RunOutcome(Zorid&, const RunInputs&, std::size_t call)>;

  std::vector<Call> calls;
  // Decides how a run ends, given its index counted from 0. Left empty, each run ends done after
  // one step.
  Act act;

  // The returned runner holds a pointer to this object, so the object must stay in place and
  // outlive the runner.
  StepRunner runner() {
    return [this](Zorid& z, const RunInputs& in) {
      advance_to_execution(z);
      auto text_of = [&](std::size_t from_end) -> std::string {
        // Counts from the end, 1 being the last message. Without this check a short conversation
        // would make the subtraction below wrap around and read out of bounds.
        if (z.messages.size() < from_end) return "";
        const auto& block = z.messages[z.messages.size() - from_end].content.front();
        return block.as_text() ? block.as_text()->text : "";
      };
      // Recorded before act is called, so an act that replaces plan_remainder shows up in the next
      // call's record and not in its own, and the index passed below is that of this very call.
      calls.push_back({in, text_of(1), text_of(2), z.plan_remainder});
      if (act) return act(z, in, calls.size() - 1);
      return done_in(1);
    };
  }

  static RunOutcome done_in(std::uint64_t steps) {
    RunOutcome o;
    o.halt = Halt::done;
    o.steps_used = steps;
    return o;
  }
  // Leaving verified out means no check ran, which is not the same as false: a failed check makes
  // execute_plan undo the step, a missing one does not.
  static RunOutcome ended(Halt halt, std::uint64_t steps, std::optional<bool> verified = {}) {
    RunOutcome o;
    o.halt = halt;
    o.steps_used = steps;
    if (verified) {
      tools::VerificationReport report;
      report.passed = *verified;
      o.verification = report;
    }
    return o;
  }
};

// Numbers the steps from 1, as the headings do; n = 0 gives an empty plan.
Plan plan_of(std::size_t n) {
  Plan p;
  for (std::size_t i = 1; i <= n; ++i) p.steps.push_back("part " + std::to_string(i));
  return p;
}

// The 6 is the target step count that a plan run whole receives, as
// SmallPlansAndTightBudgetsRunWhole checks.
Zorid executor_with(const TempDir& ws, std::uint64_t max_steps) {
  return executor_new(parts_for(ws.path(), {max_steps, 6, 2}));
}

// Looks at the first content block only, so a user message that opens with something other than
// text is left out.
std::vector<std::string> user_texts(const Zorid& z) {
  std::vector<std::string> out;
  for (const auto& m : z.messages) {
    if (m.role == engine::Role::user && m.content.front().as_text()) {
      out.push_back(m.content.front().as_text()->text);
    }
  }
  return out;
}

TEST(StepBudget, SplitsTheStepsBetweenPlanStepsAndTheFinalPass) {
  // The three numbers are the final pass's steps, the pool for the plan steps and the first step's
  // share. For 20 and 4, a quarter (5) is set aside, 15 remain, and 15 / 4 rounds down to 3.
  EXPECT_EQ(step_budget(20, 4), (StepBudget{5, 15, 3}));
  EXPECT_EQ(step_budget(12, 3), (StepBudget{3, 9, 3}));
  EXPECT_EQ(step_budget(40, 2), (StepBudget{10, 30, 15}));
  // The arguments are the pool, what has been used of it and the plan steps left: (15 - 3) / 3 =
  // 4.
  EXPECT_EQ(next_step_budget(15, 3, 3), 4U);
  // One step is left for two plan steps, yet the answer is three, so the result can exceed what
  // the pool still holds. The caller has to cap it, as the replan test shows with its last share
  // of 2.
  EXPECT_EQ(next_step_budget(15, 14, 2), 3U);  // never below three
  // Used exceeds the pool and no plan step is left: the subtraction must not wrap and nothing may
  // be divided by zero.
  EXPECT_EQ(next_step_budget(15, 20, 0), 3U);

  // The rows fit a rule of at least two plan steps, with three run steps for each and three more
  // for the final pass. Two plan steps need 9, so 8 is too few; 20 covers five (18) but not six
  // (21).
  const struct {
    std::uint64_t max_steps;
    std::size_t n;
    bool stepwise;
  } forms[] = {{20, 1, false}, {8, 2, false}, {9, 2, true}, {20, 5, true},
               {20, 6, false}, {20, 0, false}, {0, 2, false}};
  for (const auto& f : forms) {
    EXPECT_EQ(runs_step_by_step(f.max_steps, f.n), f.stepwise) << f.max_steps << "/" << f.n;
  }
}

TEST(ExecutePlan, RunsFourStepsOfThreeThenAFinalPassOfFive) {
  TempDir ws;
  Zorid z = executor_with(ws, 20);
  // A message from before the plan. The check on texts.front() below fails if it stays at the head
  // of the conversation.
  z.messages = {engine::Message{engine::Role::user, {engine::Content::Text{"earlier"}}}};
  ScriptedRuns runs;
  const RunOutcome outcome = execute_plan(z, "add a flag", plan_of(4), runs.runner());

  ASSERT_EQ(runs.calls.size(), 5U);
  for (std::size_t i = 0; i < 4; ++i) {
    // Each step uses only one of its three, but the saving is not handed on: (15 - 1) / 3 would
    // give 4. The share is worked out anew only after a step that did not end done.
    EXPECT_EQ(runs.calls[i].inputs.max_steps, 3U);
    // A step's target sits one below its budget here: 2 of 3, and 4 of 5 in the final pass.
    EXPECT_EQ(runs.calls[i].inputs.target_steps, 2U);
    EXPECT_TRUE(runs.calls[i].inputs.step_mode);
    EXPECT_TRUE(runs.calls[i].inputs.require_action);  // "add" asks for a change
    EXPECT_EQ(runs.calls[i].last_message,
              "## Step " + std::to_string(i + 1) + " of 4\npart " + std::to_string(i + 1) +
                  "\n\nDo only this step. The remaining steps are not yours to start.");
    // The step being run has already left the remainder, so the first sees three waiting and the
    // fourth none.
    EXPECT_EQ(runs.calls[i].remainder.size(), 3 - i);
  }
  EXPECT_EQ(runs.calls[4].inputs.max_steps, 5U);
  EXPECT_EQ(runs.calls[4].inputs.target_steps, 4U);
  EXPECT_FALSE(runs.calls[4].inputs.step_mode);
  EXPECT_FALSE(runs.calls[4].inputs.require_action);  // a step already ended done
  EXPECT_EQ(runs.calls[4].last_message,
            "## Plan complete\nAll 4 steps have been attempted. Confirm the original task is "
            "done, repair anything outstanding, then reply without a tool call so verification "
            "can run.");
  EXPECT_EQ(outcome.steps_used, 5U);  // four steps of one, the pass's one

  const std::vector<std::string> texts = user_texts(z);
  ASSERT_FALSE(texts.empty());
  // The opening message carries the whole plan, even though each step is later announced under its
  // own heading.
  EXPECT_EQ(texts.front(),
            "Task: add a flag\n\nPlan:\n1. part 1\n2. part 2\n3. part 3\n4. part 4\n\nWork through "
            "it. When everything is complete, reply with a short summary and no tool calls — "
            "verification runs automatically.");
  EXPECT_EQ(z.task, "add a flag");
  ASSERT_TRUE(z.mission);
  EXPECT_EQ(z.mission->state.plan.size(), 4U);
}

TEST(ExecutePlan, TwelveStepsForThreePlanStepsGiveThreeEach) {
  TempDir ws;
  Zorid z = executor_with(ws, 12);
  ScriptedRuns runs;
  // Each run uses up its whole budget, so the total shows whether the shares add up to max_steps:
  // 12 / 4 = 3 for the final pass, then 9 / 3 = 3 for each plan step, 12 in all.
  runs.act = [](Zorid&, const RunInputs& in, std::size_t) { return ScriptedRuns::done_in(in.max_steps); };
  const RunOutcome outcome = execute_plan(z, "fix the parser", plan_of(3), runs.runner());
  std::vector<std::uint64_t> budgets;
  for (const auto& c : runs.calls) budgets.push_back(c.inputs.max_steps);
  EXPECT_EQ(budgets, (std::vector<std::uint64_t>{3, 3, 3, 3}));
  EXPECT_EQ(outcome.steps_used, 12U);
}

TEST(ExecutePlan, SmallPlansAndTightBudgetsRunWhole) {
  // The first pair has too few plan steps to split, the second too few run steps.
  for (const auto& [max_steps, n] : {std::pair<std::uint64_t, std::size_t>{20, 1}, {8, 2}}) {
    TempDir ws;
    Zorid z = executor_with(ws, max_steps);
    // Left over from an earlier plan. A whole run must start with this cleared, or it would seem
    // to have steps waiting that belong to no current plan.
    z.plan_remainder = {"stale"};
    ScriptedRuns runs;
    execute_plan(z, "fix it now", plan_of(n), runs.runner());
    ASSERT_EQ(runs.calls.size(), 1U);
    EXPECT_EQ(runs.calls[0].inputs.max_steps, max_steps);
    EXPECT_EQ(runs.calls[0].inputs.target_steps, std::min<std::uint64_t>(6, max_steps));
    EXPECT_FALSE(runs.calls[0].inputs.step_mode);
    EXPECT_TRUE(runs.calls[0].remainder.empty());
  }
}

TEST(ExecutePlan, AStepThatFailsSharesWhatIsLeftAndSaysHowItEnded) {
  TempDir ws;
  Zorid z = executor_with(ws, 20);
  ScriptedRuns runs;
  // Neither failing outcome carries a verification, so nothing is undone and the next step gets
  // the note about how the last one ended instead.
  runs.act = [](Zorid&, const RunInputs& in, std::size_t call) {
    if (call == 0) return ScriptedRuns::ended(Halt::budget_exhausted, in.max_steps);
    if (call == 1) return ScriptedRuns::ended(Halt::stuck, 2);
    return ScriptedRuns::done_in(1);
  };
  execute_plan(z, "add a flag", plan_of(4), runs.runner());
  std::vector<std::uint64_t> budgets;
  for (const auto& c : runs.calls) budgets.push_back(c.inputs.max_steps);
  // 15 - 3 over 3 steps, then 15 - 5 over 2 steps.
  EXPECT_EQ(budgets, (std::vector<std::uint64_t>{3, 4, 5, 5, 5}));
  EXPECT_EQ(runs.calls[1].inputs.target_steps, 3U);
  // The note comes just before the next step's heading, which is why it is the message before the
  // last.
  EXPECT_EQ(runs.calls[1].before_last,
            "Step 1 ended as budget_exhausted rather than verified. Carry what you learned into "
            "the next step; do not restart the plan.");
  EXPECT_EQ(runs.calls[2].before_last,
            "Step 2 ended as stuck rather than verified. Carry what you learned into the next "
            "step; do not restart the plan.");
  EXPECT_FALSE(runs.calls[4].inputs.require_action);  // steps 3 and 4 ended done
}

TEST(ExecutePlan, AReplanFromFourToSevenStepsStaysWithinMaxSteps) {
  TempDir ws;
  Zorid z = executor_with(ws, 20);
  ScriptedRuns runs;
  runs.act = [](Zorid& ex, const RunInputs& in, std::size_t call) {
    if (call == 1) {
      // The supervisor replaced the rest of the plan with five new steps.
      ex.plan_remainder = {"new a", "new b", "new c", "new d", "new e"};
      return ScriptedRuns::ended(Halt::stuck, in.max_steps);
    }
    return ScriptedRuns::ended(Halt::budget_exhausted, in.max_steps);
  };
  const RunOutcome outcome = execute_plan(z, "add a flag", plan_of(4), runs.runner());

  ASSERT_GE(runs.calls.size(), 3U);
  // Two steps were attempted and five are new, so the total turns from 4 into 7. Searching
  // backwards from position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(runs.calls[2].last_message.rfind("## Step 3 of 7\nnew a\n\n", 0), 0U)
      << runs.calls[2].last_message;
  std::uint64_t given = 0;
  for (const auto& c : runs.calls) given += c.inputs.max_steps;
  EXPECT_LE(given, 20U);
  EXPECT_LE(outcome.steps_used, 20U);
  // Every step took all it was given, so the pool ran dry before step 7:
  // 3 + 4 + 3 + 3 + 2 of the pool of 15, then the final pass's 5.
  std::vector<std::uint64_t> budgets;
  for (const auto& c : runs.calls) budgets.push_back(c.inputs.max_steps);
  // After 3 + 4 the pool holds 8 for five steps, which is 1 each and is raised to 3. The next
  // share goes the same way with 5 left for four steps. Then only 2 remain, and the floor of 3 is
  // cut to 2. Steps 6 and 7 get nothing, while the final pass keeps the 5 set aside at the start.
  EXPECT_EQ(budgets, (std::vector<std::uint64_t>{3, 4, 3, 3, 2, 5}));
  // The final pass is told what the cap left out, and no dropped step is
  // still waiting in the remainder.
  EXPECT_EQ(runs.calls.back().last_message,
            "## Plan complete\n5 of 7 steps were attempted; the step budget ran out before the "
            "other 2:\n6. new d\n7. new e\nConfirm the original task is done, repair anything "
            "outstanding, then reply without a tool call so verification can run.");
  EXPECT_TRUE(runs.calls.back().remainder.empty());
  EXPECT_TRUE(z.plan_remainder.empty());
  EXPECT_EQ(outcome.steps_used, 20U);
}

// Changes a file in the way a rewind can take back. The history has to record the path before the
// stream opens, because opening truncates the file and the earlier text would be lost. The stream
// is a temporary, so the text is flushed and closed by the end of its statement.
void write_through_history(Zorid& z, const std::string& rel, const std::string& text) {
  const std::filesystem::path path = z.tool_context.root / rel;
  z.tool_context.history->record_before_write(path);
  std::ofstream(path) << text;
  z.changed.insert(path);
}

TEST(ExecutePlan, RewindsAStepWhoseVerificationFailed) {
  const struct {
    const char* name;
    std::vector<std::string> writes;
    // Worded for step 1; the test puts in the number of the step that really fails. With two
    // files, the one written last is named first.
    std::string undo_message;
  } cases[] = {
      {"one file", {"a.rs"},
       "Step 1 left the tree unparseable, so it was undone: a.rs is back to the state before "
       "that step. Nothing after it was built on the broken version. Try a different approach."},
      {"two files", {"a.rs", "new.rs"},
       "Step 1 left the tree unparseable, so it was undone: new.rs, a.rs are back to the state "
       "before that step. Nothing after it was built on the broken version. Try a different "
       "approach."},
  };
  for (const auto& c : cases) {
    TempDir ws;
    ws.write("a.rs", "fn a() {}\n");
    Zorid z = executor_with(ws, 20);
    ScriptedRuns runs;
    runs.act = [&](Zorid& ex, const RunInputs& in, std::size_t call) {
      if (call == 0) {
        // An earlier turn's edit that the step must not undo.
        write_through_history(ex, "kept.rs", "fn kept() {}\n");
        return ScriptedRuns::done_in(1);
      }
      // The second plan step breaks the tree. It is the false verification that triggers the
      // rewind, not the halt: budget_exhausted without a report would leave the files as they are.
      if (call == 1) {
        for (const auto& w : c.writes) write_through_history(ex, w, "fn broken( {\n");
        return ScriptedRuns::ended(Halt::budget_exhausted, in.max_steps, false);
      }
      return ScriptedRuns::done_in(1);
    };
    execute_plan(z, "rename a to b", plan_of(3), runs.runner());
    ASSERT_GE(runs.calls.size(), 3U) << c.name;
    std::string expected = c.undo_message;
    // Six is the length of "Step 1". The good edit takes up the first plan step, so the broken one
    // is step 2.
    expected.replace(expected.find("Step 1"), 6, "Step 2");
    EXPECT_EQ(runs.calls[2].before_last, expected) << c.name;
    // The rewind goes back to the start of step 2 and not of the plan: a.rs regains its first
    // text, while kept.rs, written in step 1, survives.
    EXPECT_EQ(ws.read("a.rs"), "fn a() {}\n") << c.name;
    EXPECT_FALSE(std::filesystem::exists(ws.path() / "new.rs")) << c.name;
    EXPECT_EQ(ws.read("kept.rs"), "fn kept() {}\n") << c.name;
    // A file the rewind deleted is no longer changed; the others still are.
    const auto root = z.tool_context.root;
    EXPECT_FALSE(z.changed.contains(root / "new.rs")) << c.name;
    // a.rs stays listed as changed although its text is back to what it was; only a file that no
    // longer exists is dropped from the set.
    EXPECT_TRUE(z.changed.contains(root / "a.rs")) << c.name;
    EXPECT_TRUE(z.changed.contains(root / "kept.rs")) << c.name;
  }
}

TEST(UndoFailedStep, LeavesStepsThatPassedOrNeverVerified) {
  TempDir ws;
  ws.write("a.rs", "fn a() {}\n");
  Zorid z = executor_with(ws, 20);
  // Names the point to return to. It has to be set before the write below, or the write would not
  // count as part of the step.
  z.tool_context.history->checkpoint("step-1");
  write_through_history(z, "a.rs", "fn b() {}\n");
  // Three calls that must do nothing: no report, a passed check, and a failed check with a label
  // that was never set. They come before the call that rewinds, since that one changes the file
  // they are judged by.
  EXPECT_TRUE(undo_failed_step(z, "step-1", ScriptedRuns::ended(Halt::stuck, 3)).empty());
  EXPECT_TRUE(undo_failed_step(z, "step-1", ScriptedRuns::ended(Halt::stuck, 3, true)).empty());
  EXPECT_TRUE(undo_failed_step(z, "step-9", ScriptedRuns::ended(Halt::stuck, 3, false)).empty());
  EXPECT_EQ(ws.read("a.rs"), "fn b() {}\n");
  // The same label with a failed check does rewind, and the result lists the one file put back.
  EXPECT_EQ(undo_failed_step(z, "step-1", ScriptedRuns::ended(Halt::stuck, 3, false)).size(), 1U);
  EXPECT_EQ(ws.read("a.rs"), "fn a() {}\n");
}

TEST(ExecutePlan, ACancelStopsThePlan) {
  {
    // Set before the first step: no step runs.
    TempDir ws;
    Zorid z = executor_with(ws, 20);
    z.cancel->store(true);
    ScriptedRuns runs;
    const RunOutcome outcome = execute_plan(z, "add a flag", plan_of(3), runs.runner());
    EXPECT_TRUE(runs.calls.empty());
    EXPECT_EQ(outcome.halt, Halt::cancelled);
    EXPECT_EQ(outcome.steps_used, 0U);
    EXPECT_NE(outcome.summary.find("cancelled by the caller"), std::string::npos);
    // The request is used up by the halt. A flag left set would cancel the next turn before it
    // began.
    EXPECT_FALSE(z.cancel->load());
  }
  {
    // Consumed by a step's run: the rest of the plan and the final pass
    // do not run.
    TempDir ws;
    Zorid z = executor_with(ws, 20);
    ScriptedRuns runs;
    // The flag is never raised here; the cancelled halt returned by the second run is enough to
    // end the plan.
    runs.act = [](Zorid&, const RunInputs&, std::size_t call) {
      return call == 1 ? ScriptedRuns::ended(Halt::cancelled, 2) : ScriptedRuns::done_in(3);
    };
    const RunOutcome outcome = execute_plan(z, "add a flag", plan_of(3), runs.runner());
    EXPECT_EQ(runs.calls.size(), 2U);
    EXPECT_EQ(outcome.halt, Halt::cancelled);
    // Three steps from the finished run and two from the cancelled one.
    EXPECT_EQ(outcome.steps_used, 5U);
    ASSERT_TRUE(z.mission);
    EXPECT_EQ(z.mission->state.focus.phase, records::MissionPhase::paused);
  }
}

// A cancel that comes between plan steps stops the task before the next
// one: the halt carries no verification, since nothing verified the task
// as it stands, whatever the finished step's own check said.
TEST(ExecutePlan, ACancelBetweenStepsReportsNoVerification) {
  TempDir ws;
  Zorid z = executor_with(ws, 20);
  ScriptedRuns runs;
  runs.act = [](Zorid& executor, const RunInputs&, std::size_t) {
    // The run still ends done and verified, so the flag is left for execute_plan to find before it
    // starts step 2.
    executor.cancel->store(true);
    return ScriptedRuns::ended(Halt::done, 2, true);
  };
  const RunOutcome outcome = execute_plan(z, "add a flag", plan_of(3), runs.runner());
  EXPECT_EQ(runs.calls.size(), 1U);
  EXPECT_EQ(outcome.halt, Halt::cancelled);
  EXPECT_EQ(outcome.steps_used, 2U);
  EXPECT_FALSE(outcome.verification) << "the first step's check is not the task's";
  EXPECT_NE(outcome.summary.find("cancelled by the caller"), std::string::npos) << outcome.summary;
  EXPECT_FALSE(z.cancel->load());
}

// A cancel pressed while a plan step runs ends the whole plan in one
// cancelled halt: one halt and one finish traced, one attempt recorded,
// the step's verification kept and the mission paused.
TEST(ExecutePlan, ACancelDuringAStepIsOneHalt) {
  // Raises the cancel flag from inside a tool call's approval, which places the cancel in the
  // middle of a step. It still approves the call, so the halt comes from the flag and not from a
  // refusal.
  struct CancellingApprover final : ToolApprover {
    std::shared_ptr<std::atomic<bool>> flag;
    bool approve(std::string_view, const nlohmann::json&) override {
      flag->store(true);
      return true;
    }
  };
  TempDir ws;
  ws.write("a.py", "x = 1\n");
  Zorid z = testing::scripted_executor(
      ws.path(),
      {testing::tool_reply({{"v1", "verify", nlohmann::json::object()}}),
       testing::tool_reply({testing::write_call("w1", "a.py", "x = 2\n")}),
       testing::text_reply("never asked")},
      {testing::sh_tier(1, "check", "true")});
  auto approver = std::make_shared<CancellingApprover>();
  // Shares the executor's own flag; a separate atomic would be raised without anyone reading it.
  approver->flag = z.cancel;
  z.approver = approver;
  std::vector<std::string> traced;
  z.tracer.observer = std::make_shared<const mission::TraceObserver>(
      [&traced](const mission::TraceEvent& e) { traced.emplace_back(e.name()); });

  const RunOutcome outcome = execute_plan(z, "set x", plan_of(2));
  EXPECT_EQ(outcome.halt, Halt::cancelled);
  // The verify call and the write are one step each. The third scripted reply is not used, since
  // the loop stops before asking again.
  EXPECT_EQ(outcome.steps_used, 2U);
  EXPECT_TRUE(outcome.verification) << "the step's report is kept";
  // Both the step's run and the plan around it learn of the cancel, so a count of 2 would mean
  // that each had reported it.
  EXPECT_EQ(std::count(traced.begin(), traced.end(), "halt"), 1);
  EXPECT_EQ(std::count(traced.begin(), traced.end(), "task_finished"), 1);
  std::size_t attempts = 0;
  // The comparison adds 1 for an attempt and 0 for any other kind of episode.
  for (const mission::Episode& e : z.episodes.episodes) attempts += e.kind_name() == "attempt";
  EXPECT_EQ(attempts, 1U);
  ASSERT_TRUE(z.mission);
  EXPECT_EQ(z.mission->state.focus.phase, records::MissionPhase::paused);
}

TEST(RunTaskTurn, StartsAPlanOnAFreshExecutorAndFollowsUpOtherwise) {
  TempDir ws;
  Zorid z = executor_with(ws, 20);
  ScriptedRuns runs;
  execute_plan(z, "add a flag", plan_of(1), runs.runner());
  ASSERT_EQ(runs.calls.size(), 1U);
  const std::size_t before = z.messages.size();

  run_task_turn(z, "also document it", runs.runner());
  ASSERT_EQ(runs.calls.size(), 2U);
  EXPECT_EQ(runs.calls[1].last_message, "also document it");
  // Only the instruction is added, as the scripted runner appends no messages of its own.
  EXPECT_EQ(z.messages.size(), before + 1);
  EXPECT_EQ(z.task, "add a flag");

  // The workspace's instructions changed: refused, nothing appended.
  ws.write("AGENTS.md", "new rules\n");
  // The check comes before the instruction is appended, so a refused turn leaves the conversation
  // as it was.
  EXPECT_EQ(failure([&] { run_task_turn(z, "and test it", runs.runner()); }),
            "workspace instructions or lockfiles changed since this mission began; review the "
            "new environment and start a revised mission");
  EXPECT_EQ(z.messages.size(), before + 1);

  TempDir fresh_ws;
  Zorid fresh = executor_with(fresh_ws, 20);
  ScriptedRuns fresh_runs;
  // With no task under way the instruction itself becomes the task and is run whole, not under a
  // plan step's heading.
  run_task_turn(fresh, "fix the parser", fresh_runs.runner());
  ASSERT_EQ(fresh_runs.calls.size(), 1U);
  EXPECT_FALSE(fresh_runs.calls[0].inputs.step_mode);
  EXPECT_EQ(fresh.task, "fix the parser");
  EXPECT_TRUE(fresh.mission);
}

TEST(RunTaskTurn, AFollowUpIsJudgedByWhatItAsks) {
  // The conversation began with a change; a question about it must be
  // answerable without another edit, and an order must still be carried out.
  struct Case {
    const char* instruction;
    // When set, this decides alone and the wording of the instruction is not consulted, as the
    // last two cases show in both directions.
    std::optional<bool> executor_setting;
    bool require_action;
  };
  const Case cases[] = {
      {"What did you change?", std::nullopt, false},
      {"explain the new flag", std::nullopt, false},
      {"now rename the flag", std::nullopt, true},
      {"What did you change?", true, true},
      {"now rename the flag", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instruction);
    TempDir ws;
    Zorid z = executor_with(ws, 20);
    ScriptedRuns runs;
    execute_plan(z, "add a flag", plan_of(1), runs.runner());
    // Set after the plan has run, so it bears on the follow-up only.
    z.require_action = c.executor_setting;
    run_task_turn(z, c.instruction, runs.runner());
    ASSERT_EQ(runs.calls.size(), 2U);
    EXPECT_EQ(runs.calls[1].inputs.require_action, c.require_action);
    EXPECT_EQ(z.task, "add a flag");
  }
}

}  // namespace
}  // namespace vireton::agent

namespace vireton::agent {
namespace {

// The whole road in one process: a persisted task checkpoints at its halt,
// a fresh executor resumes it and carries on with a follow-up turn.
TEST(PersistedTask, HaltsWithACheckpointThatAFreshExecutorResumes) {
  TempDir ws;
  ws.write("notes.txt", "alpha\n");
  const std::string identity = "Config { engine: Anthropic };steps=20";
  // Makes a new executor over the same workspace with a single scripted reply. Each one gets the
  // same identity text, because a checkpoint is refused when the settings it was made under
  // differ.
  const auto executor = [&](std::string reply) {
    Zorid z = testing::scripted_executor(ws.path(), {testing::text_reply(std::move(reply))},
                                         {testing::sh_tier(1, "check", "true")});
    z.settings.judge = false;
    z.settings.memory = false;
    // This is what makes the task persistent; an executor that skips it leaves no checkpoint
    // behind, as the end of the next test shows.
    check_restore_preconditions(z, identity);
    return z;
  };
  // Declared outside the block because the first executor is gone by the time these are needed.
  std::string mission_id;
  std::optional<tools::TakenBaseline> first_baseline;
  {
    Zorid z = executor("The parser reads one token at a time.");
    const RunOutcome outcome = execute_plan(z, "explain the parser", plan_of(1));
    EXPECT_EQ(outcome.halt, Halt::done) << outcome.summary;
    ASSERT_TRUE(z.mission);
    ASSERT_TRUE(z.mission->state.identity.last_safe_checkpoint);
    mission_id = z.mission->state.identity.mission_id;
    EXPECT_EQ(z.attempt_seq, 1U);
    ASSERT_NE(z.vurori.ladder.baseline.taken(), nullptr);
    // Copied by value, since the pointer leads into an executor that is destroyed at the end of
    // this block.
    first_baseline = *z.vurori.ladder.baseline.taken();
    ASSERT_EQ(first_baseline->baseline.tier_endings.size(), 1U);
  }

  Zorid z = executor("It also skips comments.");
  restore_from_checkpoint(z, mission_id);
  EXPECT_EQ(z.task, "explain the parser");
  // The opening task message and the engine's reply.
  ASSERT_EQ(z.messages.size(), 2U);

  const RunOutcome next = run_task_turn(z, "what about comments?");
  EXPECT_EQ(next.halt, Halt::done) << next.summary;
  // The attempt count carries on from the checkpoint's 1 instead of starting again.
  EXPECT_EQ(z.current_attempt, "attempt-2");
  // The resumed workspace is not untouched: no baseline is taken of it;
  // it is taken again where it shows as it was before the mission.
  ASSERT_NE(z.vurori.ladder.baseline.taken(), nullptr);
  EXPECT_EQ(*z.vurori.ladder.baseline.taken(), first_baseline);
  std::vector<std::string> texts;
  // Relies on each message opening with text. That holds because the script has no tool calls;
  // with one, as_text() could be null here.
  for (const auto& m : z.messages) texts.push_back(m.content.front().as_text()->text);
  ASSERT_EQ(texts.size(), 4U);
  EXPECT_EQ(texts[1], "The parser reads one token at a time.");
  EXPECT_EQ(texts[2], "what about comments?");
  EXPECT_EQ(texts[3], "It also skips comments.");

  // The follow-up's halt wrote the newer checkpoint, which resumes in turn.
  z = executor("unused");
  Zorid again = executor("unused");
  restore_from_checkpoint(again, mission_id);
  EXPECT_EQ(again.messages.size(), 4U);
  // A restore alone only marks the baseline as due; it is the turn above that took it again.
  EXPECT_EQ(again.vurori.ladder.baseline.stand(), tools::BaselineStatus::Stand::to_take_again);
}

// A run that ends in an error (an engine that cannot be reached) after it
// journalled events leaves a checkpoint bound to them; without it the last
// checkpoint lies behind those events and no resume could ever load it.
TEST(PersistedTask, ARunEndingInAnErrorLeavesTheMissionResumable) {
  TempDir ws;
  ws.write("notes.txt", "alpha\n");
  const auto executor = [&](bool persisted) {
    Zorid z = testing::scripted_executor(ws.path(), {testing::text_reply("It is a parser.")},
                                         {testing::sh_tier(1, "check", "true")});
    z.settings.judge = false;
    z.settings.memory = false;
    if (persisted) check_restore_preconditions(z, "Config { engine: Anthropic };steps=20");
    return z;
  };
  // Advances the mission before throwing, so the failure comes after the run has begun and not
  // before anything has happened.
  const StepRunner unreachable = [](Zorid& z, const RunInputs&) -> RunOutcome {
    advance_to_execution(z);
    throw Error("engine unreachable");
  };

  std::string mission_id;
  {
    Zorid z = executor(true);
    EXPECT_EQ(failure([&] { execute_plan(z, "explain the parser", plan_of(1), unreachable); }),
              "engine unreachable");
    ASSERT_TRUE(z.mission);
    mission_id = z.mission->state.identity.mission_id;
  }
  {
    Zorid z = executor(true);
    restore_from_checkpoint(z, mission_id);
    // Only the opening message: the run failed before the engine gave a reply.
    EXPECT_EQ(z.messages.size(), 1U);
    EXPECT_EQ(failure([&] { run_task_turn(z, "go on", unreachable); }), "engine unreachable");
  }
  Zorid z = executor(true);
  restore_from_checkpoint(z, mission_id);
  ASSERT_EQ(z.messages.size(), 2U) << "the failed turn's instruction is kept";
  // No runner is passed, so the real loop runs and the scripted reply is used for the first time.
  EXPECT_EQ(run_task_turn(z, "go on").halt, Halt::done);

  // Without persistence nothing is written for a failed run.
  TempDir other;
  other.write("notes.txt", "alpha\n");
  // The empty script is enough, because the runner throws before the engine is asked.
  Zorid off = testing::scripted_executor(other.path(), {}, {});
  EXPECT_EQ(failure([&] { execute_plan(off, "explain", plan_of(1), unreachable); }),
            "engine unreachable");
  ASSERT_TRUE(off.mission);
  EXPECT_FALSE(off.mission->state.identity.last_safe_checkpoint);
}

}  // namespace
}  // namespace vireton::agent

namespace vireton::agent {
namespace {

// Runs the driver program once and returns its output and exit state. A child that hangs is
// reported through timed_out after 60 seconds, so callers check that before they read the output.
process::Outcome drive(std::vector<std::string> args) {
  process::Command c;
  // Spelled out from the global namespace because a bare testing:: in here finds
  // vireton::agent::testing first.
  c.program = ::vireton::testing::driver_path("agent", "resume_driver");
  c.args = std::move(args);
  c.env = ::vireton::testing::with_sanitizer_options({});
  c.timeout = std::chrono::seconds(60);
  return process::run(c);
}

// Each stage in a process of its own: the checkpoint and the policy digest
// must mean the same in the next one.
TEST(PersistedTask, IsResumedByANewProcessOnceTheFirstHasEnded) {
  TempDir ws;
  ws.write("notes.txt", "alpha\n");
  const std::string root = ws.path().string();
  const std::string identity = "Config { engine: Mock };steps=20";

  const process::Outcome first = drive({"persist", root, identity, "It reads tokens."});
  ASSERT_FALSE(first.timed_out) << "the first process did not end within 60 s";
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  ASSERT_TRUE(first.out.starts_with("mission ")) << first.out;
  // "mission " is 8 characters long; the id is what follows, up to the end of that line.
  const std::string id = first.out.substr(8, first.out.find('\n') - 8);

  // A changed identity must be refused, and the refusal must leave the mission usable: the next
  // stage resumes the same id with the right identity.
  const process::Outcome other =
      drive({"resume", root, identity + ";other", id, "and comments?", "unused"});
  EXPECT_EQ(other.out,
            "error: checkpoint execution policy or provider differs: the run's settings: changed\n")
      << other.err;

  const process::Outcome resumed =
      drive({"resume", root, identity, id, "and comments?", "It skips them."});
  ASSERT_FALSE(resumed.timed_out) << "the resuming process did not end within 60 s";
  EXPECT_EQ(resumed.out, "done 4\n") << resumed.err;
}

}  // namespace
}  // namespace vireton::agent

namespace vireton::agent {
namespace {

// A missing file gives an empty list, because the stream fails to open and the loop never starts.
// A blank line would make the parser throw.
std::vector<nlohmann::json> trace_lines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

TEST(GatherTaskContext, AddsWhatTheGateFindsAndTracesItsVerdict) {
  TempDir ws;
  ws.write("Cargo.toml", "[package]\nname = \"lexer\"\nversion = \"0.1.0\"\n");
  ws.write("src/lexer.rs",
           "pub fn parse_token(input: &str) -> usize {\n    input.len()\n}\n");
  auto graph = std::make_shared<repo::RepoGraph>(ws.path(), repo::boxed_language_set(ws.path()));
  repo::scan_repository(*graph);

  Zorid z = executor_with(ws, 20);
  z.tracer.path = ws.path() / "trace.jsonl";
  EXPECT_FALSE(gather_task_context(z, "fix parse_token"));  // no gate, no event
  EXPECT_FALSE(std::filesystem::exists(*z.tracer.path));

  // The executor is moved in and handed back with the gate attached, and the trace path is then
  // set on the one returned.
  z = with_relevance_gate(std::move(z), std::make_unique<repo::RelevanceGate>(graph, 0.5));
  z.tracer.path = ws.path() / "trace.jsonl";
  const std::optional<std::string> text = gather_task_context(z, "fix parse_token in src/lexer.rs");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("pub fn parse_token"), std::string::npos) << *text;
  const auto lines = trace_lines(*z.tracer.path);
  // One line, although gather_task_context has been called twice: the call without a gate wrote
  // none.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0]["event"], "context_considered") << lines[0];
  EXPECT_EQ(lines[0]["injected"], true);
  // Counted as the size of the string, so in bytes; text outside ASCII would make this larger than
  // the number of characters.
  EXPECT_EQ(lines[0]["chars"], text->size());

  ScriptedRuns runs;
  execute_plan(z, "fix parse_token in src/lexer.rs", plan_of(1), runs.runner());
  // execute_plan gathers the context itself and puts it in the opening message, marked as
  // background so that it is not read as part of the task.
  EXPECT_NE(user_texts(z).front().find(
                "\n\nExisting code retrieved automatically because it looked relevant. It is "
                "background, not part of the task, and it may be incomplete — read the files "
                "directly if you need more:\n\n# src/lexer.rs:"),
            std::string::npos)
      << user_texts(z).front();

  // A general question needs no code.
  EXPECT_FALSE(gather_task_context(z, "Explain the concept of a monad"));
  // A gate that decides against adding code still traces its verdict, unlike an executor that has
  // no gate.
  EXPECT_EQ(trace_lines(*z.tracer.path).back()["injected"], false);
}

}  // namespace
}  // namespace vireton::agent
