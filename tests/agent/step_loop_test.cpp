// Whole runs of the step loop against the scripted engine, on workspaces
// with a real ladder (a shell tier and pytest).

#include "vireton/agent/step_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/loop_fixture.h"
#include "vireton/agent/conversation_checkpoint.h"
#include "vireton/agent/halting.h"
#include "vireton/agent/mission_ops.h"
#include "vireton/base/process.h"
#include "vireton/mission/environment.h"
#include "vireton/mission/journal.h"
#include "vireton/mission/storage.h"
#include "vireton/mission/trace_event.h"

namespace vireton::agent::testing {
namespace {

using records::MissionPhase;
using vireton::testing::TempDir;

bool have_pytest() {
  if (!std::filesystem::exists("/usr/bin/python3")) return false;
  process::Command command;
  command.program = "/usr/bin/python3";
  command.args = {"-c", "import pytest"};
  command.timeout = std::chrono::milliseconds(60'000);
  return process::run(command).exit_code == 0;
}

// Of the original's size, and written within the second of the baseline
// run more often than not: the verifier's runs must not take bytecode
// compiled from the original for these.
constexpr const char* kFixed = "def add(a, b):\n    return a + b\n";
constexpr const char* kWrongFix = "def add(a, b):\n    return a * b\n";

void write_project(const TempDir& ws) {
  ws.write("calc.py", "def add(a, b):\n    return a - b\n");
  ws.write("test_calc.py", "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n");
}

std::vector<repo::LadderTier> ladder() {
  return {sh_tier(1, "no-todo", "! grep -q TODO calc.py"), pytest_tier(2)};
}

// Every trace event's name, in order.
struct TraceLog {
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<mission::TraceEvent> events;
  void attach(Zorid& z) {
    z.tracer.observer = std::make_shared<const mission::TraceObserver>(
        [this](const mission::TraceEvent& e) {
          std::lock_guard lock(mu);
          names.emplace_back(e.name());
          events.push_back(e);
        });
  }
  std::size_t count(std::string_view name) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
};

// The mission moved to baseline, as a begun mission stands, and the
// environment recorded so that a proof can be verified.
void attach_mission(Zorid& z, const std::filesystem::path& root) {
  z.environment = mission::probe_environment(root);
  records::MissionState state;
  state.identity.mission_id = "m-1";
  state.identity.created_at = "2024-03-01T09:05:07.250+00:00";
  state.contract.outcome = "fix add";
  state.contract.definition_of_done = {"the test passes"};
  state.contract_revision = 1;
  state.contract_history = {{1, state.contract, "initial contract"}};
  state.environment = z.environment;
  auto m = mission::Mission::begin(mission::ensure_mission_dir(root, "m-1"), state);
  mission::append_journal_event(m, records::CreatedEvent{std::move(state)});
  z.mission = std::move(m);
  record_phase_transition(z, MissionPhase::recon, "r");
  record_phase_transition(z, MissionPhase::contract, "c");
  record_phase_transition(z, MissionPhase::baseline, "b");
}

// "from->to" per transition and "checkpoint:{id}:{safe}", after the set-up.
std::vector<std::string> finish_events(const mission::Mission& m) {
  std::vector<std::string> out;
  for (const nlohmann::json& line : journal_events(m)) {
    const nlohmann::json& e = line.contains("event") && line["event"].is_object() ? line["event"] : line;
    const std::string tag = e.value("event", "");
    if (tag == "transition") {
      const std::string from = e["from"].get<std::string>();
      if (from == "intake" || from == "recon" || from == "contract") continue;
      out.push_back(from + "->" + e["to"].get<std::string>());
    } else if (tag == "checkpoint") {
      out.push_back("checkpoint:" + e["id"].get<std::string>() + ":" +
                    (e["safe"].get<bool>() ? "safe" : "unsafe"));
    }
  }
  return out;
}

class StepLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_pytest()) GTEST_FAIL() << "run scripts/setup (python3-pytest)";
    write_project(ws);
  }
  TempDir ws;
  TraceLog trace;
};

TEST_F(StepLoop, ACorrectFixIsVerifiedAndHandsTheMissionOver) {
  Zorid z = scripted_executor(
      ws.path(),
      {tool_reply({write_call("c1", "calc.py", kFixed)}),
       text_reply("Fixed add."), verdict_reply({{"passed", true}, {"reason", "fine"}})},
      ladder());
  z.task = "fix add";
  attach_mission(z, ws.path());
  trace.attach(z);
  const RunOutcome out = step_loop(z, inputs_for(z, true));
  EXPECT_EQ(out.halt, Halt::done);
  EXPECT_EQ(out.steps_used, 2u);
  EXPECT_TRUE(out.summary.starts_with("Completed and verified \u2014 passed")) << out.summary;
  EXPECT_TRUE(out.summary.ends_with("Final answer: Fixed add.")) << out.summary;
  ASSERT_TRUE(out.verification);
  EXPECT_EQ(out.verification->tiers.back().label, "constitution");
  EXPECT_EQ(finish_events(*z.mission),
            (std::vector<std::string>{"baseline->plan", "plan->execute", "execute->evaluate",
                                      "evaluate->challenge", "challenge->verify", "verify->handoff",
                                      "checkpoint:finish-revision-" + std::to_string(z.mission->state.workspace.revision) + ":safe"}));
  EXPECT_EQ(trace.count("halt"), 1u);
  EXPECT_EQ(trace.count("task_finished"), 1u);
}

// A run resumed from a checkpoint that kept no baseline has nothing to
// compare its tests with: it is not verified, and its ending says why.
TEST_F(StepLoop, ARunWithoutItsBaselineSaysTestsCouldNotBeCompared) {
  const std::string sentence =
      "; tests could not be compared with before the change: the checkpoint kept no baseline. "
      "Final answer: Fixed add.";
  for (const bool lost : {true, false}) {
    SCOPED_TRACE(lost ? "lost" : "never taken");
    write_project(ws);
    Zorid z = scripted_executor(
        ws.path(),
        {tool_reply({write_call("c1", "calc.py", kFixed)}), text_reply("Fixed add."),
         verdict_reply({{"passed", true}, {"reason", "fine"}})},
        ladder());
    if (lost) {
      z.vurori.ladder.baseline = tools::BaselineStatus::lost("the checkpoint kept no baseline");
    } else {
      z.vurori.baseline_enabled = false;
    }
    z.task = "fix add";
    const RunOutcome out = step_loop(z, inputs_for(z, true));
    EXPECT_EQ(out.halt, Halt::done);
    EXPECT_TRUE(out.summary.starts_with(lost ? "Completed, not verified \u2014 passed"
                                              : "Completed and verified \u2014 passed"))
        << out.summary;
    EXPECT_EQ(out.summary.ends_with(sentence), lost) << out.summary;
  }
}

// A suite that ran past its time-out before the change gave no verdict
// then: when it does so again, the first answer ends the run, not
// verified; when the change lets it finish (a cold build before, say), a
// test failing now is named, never blamed on the change, as nothing tells
// whether it failed before.
TEST_F(StepLoop, ASuitePastItsTimeOutBeforeTheChangeBlamesNothingOnIt) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    const char* pace_after;  // written by the change; "slow" keeps the suite running for good
    std::string says;
  };
  const std::vector<Case> cases = {
      {"past its time-out before and after", "slow\n",
       "; pytest (tier 2): no verdict, before the change either: `pytest` timed out after 1s. "
       "Final answer: Fixed add."},
      {"past its time-out before only", "fast\n",
       "; pytest (tier 2): failing: test_old.py::test_old; not compared: before the change it "
       "gave no verdict: timed out. Final answer: Fixed add."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("calc.py", "def add(a, b):\n    return a - b\n");
    dir.write("test_calc.py",
              "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n");
    dir.write("test_old.py", "def test_old():\n    assert 1 == 2\n");
    dir.write("pace.txt", "slow\n");
    dir.write("test_pace.py",
              "import pathlib\nimport time\n\n\ndef test_pace():\n"
              "    while pathlib.Path('pace.txt').read_text() == 'slow\\n':\n"
              "        time.sleep(1)\n");
    Zorid z = scripted_executor(
        dir.path(),
        {tool_reply({write_call("c1", "calc.py", kFixed),
                     write_call("c2", "pace.txt", c.pace_after)}),
         text_reply("Fixed add."), verdict_reply({{"passed", true}, {"reason", "fine"}})},
        ladder());
    // The suite never ends while the pace says "slow", whatever its
    // time-out; the baseline is taken under a short one, and a run that
    // can end gets the usual one.
    z.vurori.ladder.verifier_timeout = 1s;
    capture_baseline(z);
    if (std::string_view(c.pace_after) == "fast\n") {
      z.vurori.ladder.verifier_timeout = tools::kVerifierTimeout;
    }
    z.task = "fix add";
    const RunOutcome out = step_loop(z, inputs_for(z, true));
    EXPECT_EQ(out.halt, Halt::done);
    EXPECT_EQ(out.steps_used, 2u);
    EXPECT_TRUE(out.summary.starts_with("Completed, not verified \u2014 ")) << out.summary;
    EXPECT_TRUE(out.summary.ends_with(c.says)) << out.summary;
    EXPECT_EQ(out.summary.find("FAILED"), std::string::npos) << out.summary;
  }
}

// The test failed before the run and still fails after the "fix": the
// baseline rule lets the report pass, but the run does not call it
// verified, and the mission stops short of handoff.
TEST_F(StepLoop, AWrongFixLeavingTheTestFailingIsNotReportedAsVerified) {
  Zorid z = scripted_executor(
      ws.path(),
      {tool_reply({write_call("c1", "calc.py", kWrongFix)}),
       text_reply("Fixed add."), verdict_reply({{"passed", true}, {"reason", "fine"}})},
      ladder());
  z.task = "fix add";
  attach_mission(z, ws.path());
  const RunOutcome out = step_loop(z, inputs_for(z, true));
  EXPECT_EQ(out.halt, Halt::done);
  EXPECT_TRUE(out.summary.starts_with("Completed, not verified \u2014 ")) << out.summary;
  EXPECT_NE(out.summary.find("still failing from before: test_calc.py::test_add."),
            std::string::npos)
      << out.summary;
  EXPECT_EQ(finish_events(*z.mission),
            (std::vector<std::string>{"baseline->plan", "plan->execute", "execute->evaluate",
                                      "evaluate->challenge", "challenge->verify",
                                      "checkpoint:finish-revision-" + std::to_string(z.mission->state.workspace.revision) + ":unsafe"}));
}

// A judge whose reply holds no verdict (an engine that cannot call tools,
// such as the retrieval engine) passes nothing: the run is finished, but
// not verified.
TEST_F(StepLoop, AFixTheJudgeGaveNoVerdictOnIsNotReportedAsVerified) {
  Zorid z = scripted_executor(
      ws.path(),
      {tool_reply({write_call("c1", "calc.py", kFixed)}), text_reply("Fixed add."),
       text_reply("Looks fine to me.")},
      ladder());
  z.task = "fix add";
  const RunOutcome out = step_loop(z, inputs_for(z, true));
  EXPECT_EQ(out.halt, Halt::done);
  EXPECT_TRUE(out.summary.starts_with("Completed, not verified \u2014 passed")) << out.summary;
  EXPECT_NE(out.summary.find("no verdict: constitution"), std::string::npos) << out.summary;
}

// Without a baseline the same wrong fix fails verification; the failure
// goes back to the engine, and the last step ends the run.
TEST_F(StepLoop, AWrongFixWithoutBaselineFailsAndTheBudgetRunsOut) {
  Zorid z = scripted_executor(
      ws.path(),
      {tool_reply({write_call("c1", "calc.py", kWrongFix)}),
       text_reply("Fixed add."), text_reply("Still on it.")},
      ladder(), HaltingLimits{3, 3, 2});
  z.vurori.baseline_enabled = false;
  z.task = "fix add";
  attach_mission(z, ws.path());
  const RunOutcome out = step_loop(z, inputs_for(z, true));
  EXPECT_EQ(out.halt, Halt::budget_exhausted);
  EXPECT_EQ(out.steps_used, 3u);
  EXPECT_TRUE(out.summary.starts_with(
      "Stopped: step budget of 3 exhausted. Verification: FAILED at pytest (tier 2)"))
      << out.summary;
  bool told = false;
  for (const auto& m : z.messages) {
    for (const auto& c : m.content) {
      if (const auto* t = c.as_text(); t && t->text.starts_with("Verification FAILED at `pytest`"))
        told = true;
    }
  }
  EXPECT_TRUE(told);
  EXPECT_EQ(finish_events(*z.mission),
            (std::vector<std::string>{"baseline->plan", "plan->execute", "execute->paused",
                                      "checkpoint:finish-revision-" + std::to_string(z.mission->state.workspace.revision) + ":unsafe"}));
}

// The tests pass before the run; the model's edit breaks one, it checks
// with a verify call and answers. Only a verify call that ran the whole
// ladder stands in for the final check: after a syntax-only one the final
// answer runs the ladder, the failure goes back to the model and the run
// is never called verified.
TEST_F(StepLoop, AFinalAnswerAfterALightVerifyRunsTheWholeLadder) {
  struct Case {
    const char* name;
    nlohmann::json verify_input;
  };
  const std::vector<Case> cases = {{"syntax only", nlohmann::json::object()},
                                   {"full ladder", {{"full", true}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("calc.py", kFixed);
    dir.write("test_calc.py",
              "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n");
    Zorid z = scripted_executor(
        dir.path(),
        {tool_reply({write_call("c1", "calc.py", "def add(a, b):\n    return a - b  # tidied\n")}),
         tool_reply({{"c2", "verify", c.verify_input}}), text_reply("Done."),
         text_reply("Still done.")},
        ladder(), HaltingLimits{4, 4, 3});
    z.task = "tidy add";
    attach_mission(z, dir.path());
    const RunOutcome out = step_loop(z, inputs_for(z, true));
    EXPECT_EQ(out.halt, Halt::budget_exhausted);
    EXPECT_EQ(out.summary.find("verified \u2014"), std::string::npos) << out.summary;
    ASSERT_TRUE(out.verification);
    EXPECT_FALSE(out.verification->passed);
    EXPECT_EQ(out.verification->tiers.back().label, "pytest");
  }
}

// A reply whose calls share an id, or have none: each call is answered
// under an id of its own, so the conversation stays one the engine and the
// checkpoint accept.
TEST_F(StepLoop, CallsSharingAnIdAreEachAnsweredUnderTheirOwn) {
  const std::vector<std::vector<std::string>> cases = {{"c1", "c1"}, {"", ""}, {"c1", "c1_2", "c1"}};
  for (const auto& ids : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(ids, ",")));
    std::vector<engine::Content::ToolUse> calls;
    for (const std::string& id : ids) calls.push_back(read_call(id, "calc.py"));
    Zorid z = scripted_executor(ws.path(), {tool_reply(calls)}, ladder(), HaltingLimits{1, 1, 2});
    z.messages.push_back(user_message("read calc.py"));
    (void)step_loop(z, inputs_for(z, false));
    EXPECT_NO_THROW(check_checkpoint_conversation(z.messages));
    ASSERT_GE(z.messages.size(), 3u);
    std::set<std::string> answered;
    for (const auto& c : z.messages[2].content) {
      if (const auto* r = c.as_tool_result()) answered.insert(r->id);
    }
    EXPECT_EQ(answered.size(), ids.size());
  }
}

// Final answers without any change to a task that asks for one: the second
// is a stall (redirect), two more end the run as stuck.
TEST_F(StepLoop, AnswersWithoutActionAreRedirectedThenStuck) {
  Zorid z = scripted_executor(ws.path(),
                              {text_reply("a"), text_reply("b"), text_reply("c"), text_reply("d")},
                              {sh_tier(1, "ok", "true")});
  z.settings.judge = false;
  z.task = "fix add";
  attach_mission(z, ws.path());
  trace.attach(z);
  const RunOutcome out = step_loop(z, inputs_for(z, true));
  EXPECT_EQ(out.halt, Halt::stuck);
  EXPECT_EQ(out.steps_used, 4u);
  EXPECT_EQ(trace.count("redirected"), 1u);
  EXPECT_EQ(z.current_attempt, "attempt-2");
  EXPECT_EQ(z.attempt_parent, "attempt-1");
  std::size_t supervisor = 0;
  for (const auto& m : z.messages) {
    const auto* t = m.content.empty() ? nullptr : m.content.front().as_text();
    if (t && t->text.starts_with("SUPERVISOR: consecutive steps made no progress.")) ++supervisor;
  }
  EXPECT_EQ(supervisor, 1u);
  EXPECT_TRUE(out.summary.starts_with("Stopped: consecutive steps made no progress.")) << out.summary;
  EXPECT_TRUE(out.summary.ends_with("Last message: d")) << out.summary;
  EXPECT_EQ(finish_events(*z.mission),
            (std::vector<std::string>{"baseline->plan", "plan->execute", "execute->blocked",
                                      "checkpoint:finish-revision-" + std::to_string(z.mission->state.workspace.revision) + ":unsafe"}));
}

TEST_F(StepLoop, ReadingUntilTheLastStepExhaustsTheBudget) {
  Zorid z = scripted_executor(ws.path(),
                              {tool_reply({read_call("r1", "calc.py")}),
                               tool_reply({read_call("r2", "test_calc.py")}),
                               tool_reply({read_call("r3", "calc.py"), read_call("r4", "calc.py")})},
                              ladder(), HaltingLimits{3, 1, 2});
  z.task = "fix add";
  trace.attach(z);
  const RunOutcome out = step_loop(z, inputs_for(z, true));
  EXPECT_EQ(out.halt, Halt::budget_exhausted);
  EXPECT_EQ(out.summary,
            "Stopped: step budget of 3 exhausted. Verification: never reached verification. "
            "Last message: ");
  EXPECT_EQ(trace.count("step_started"), 3u);
  EXPECT_EQ(trace.count("context_budgeted"), 3u);
  EXPECT_EQ(trace.count("tool_call"), 4u);
}

// A cancel left over from before the run does not end it; one pressed
// during the run ends it at the top of the next step.
TEST_F(StepLoop, ACancelDuringTheRunEndsItAtTheNextStep) {
  struct CancellingApprover final : ToolApprover {
    std::shared_ptr<std::atomic<bool>> flag;
    bool approve(std::string_view, const nlohmann::json&) override {
      flag->store(true);
      return true;
    }
  };
  Zorid z = scripted_executor(
      ws.path(), {tool_reply({write_call("c1", "calc.py", kFixed)})},
      ladder());
  auto approver = std::make_shared<CancellingApprover>();
  approver->flag = z.cancel;
  z.approver = approver;
  z.task = "fix add";
  attach_mission(z, ws.path());
  z.cancel->store(true);
  const RunOutcome out = step_loop(z, inputs_for(z, true));
  EXPECT_EQ(out.halt, Halt::cancelled);
  EXPECT_EQ(out.steps_used, 1u);
  EXPECT_FALSE(z.cancel->load());
  // The model said nothing before the cancel: no last message is shown.
  EXPECT_EQ(out.summary,
            "Cancelled; 1 file(s) already changed. Verification: never reached verification.");
  EXPECT_EQ(finish_events(*z.mission),
            (std::vector<std::string>{"baseline->plan", "plan->execute", "execute->paused",
                                      "checkpoint:finish-revision-" + std::to_string(z.mission->state.workspace.revision) + ":unsafe"}));
}

TEST_F(StepLoop, NoStepsMeansNoEngineCall) {
  Zorid z = scripted_executor(ws.path(), {}, ladder(), HaltingLimits{0, 0, 2});
  const RunOutcome out = step_loop(z, inputs_for(z, true));
  EXPECT_EQ(out.halt, Halt::budget_exhausted);
  EXPECT_EQ(out.steps_used, 0u);
}

// A blank reply is not kept as an empty assistant message, but is nudged
// and counts as a turn without progress.
TEST_F(StepLoop, ABlankReplyIsNudgedButNotKept) {
  Zorid z = scripted_executor(ws.path(), {text_reply("  \n"), text_reply("")}, ladder(),
                              HaltingLimits{2, 2, 2});
  z.messages.push_back(user_message("fix add"));
  const RunOutcome out = step_loop(z, inputs_for(z, true));
  EXPECT_EQ(out.halt, Halt::budget_exhausted);
  for (const auto& m : z.messages) EXPECT_EQ(m.role, engine::Role::user);
  ASSERT_EQ(z.messages.size(), 3u);
  const auto* nudge = z.messages[1].content.front().as_text();
  ASSERT_NE(nudge, nullptr);
  EXPECT_EQ(nudge->text, kEmptyReplyMessage);
}

// A checkpoint that cannot be written does not cost the run its result.
TEST_F(StepLoop, ACheckpointFailureAtHaltIsOnlyAWarning) {
  Zorid z = scripted_executor(ws.path(), {}, ladder(), HaltingLimits{0, 0, 2});
  z.policy_identity = "policy";
  z.checkpoint_conversation = [](Zorid&) { throw Error("disk full"); };
  attach_mission(z, ws.path());
  const RunOutcome out = step_loop(z, inputs_for(z, true));
  EXPECT_EQ(out.halt, Halt::budget_exhausted);
  // The outcome says so, for the front end to tell the user.
  EXPECT_EQ(out.checkpoint_failure, std::optional<std::string>("disk full"));
}

}  // namespace
}  // namespace vireton::agent::testing
