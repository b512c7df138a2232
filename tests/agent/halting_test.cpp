// The budget notices, the judge's reading of its reply and of the changed
// files, and forgetting staged changes.

#include "vireton/agent/halting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/executor_fixture.h"
#include "agent/loop_fixture.h"
#include "support/temp_dir.h"
#include "vireton/agent/mission_ops.h"
#include "vireton/agent/step_loop.h"
#include "vireton/mission/trace_event.h"
#include "vireton/tools/vurori/report.h"
#include "vireton/tools/workspace_files.h"

namespace vireton::agent::testing {
namespace {

using vireton::testing::TempDir;

// Walks all twenty steps and keeps the first text of each kind of notice, which pins both the
// wording and the step where it takes over: 7, 11, 16 and 20.
TEST(BudgetNotice, TwentyStepsWithATargetOfSix) {
  // The rows differ in the sentence after the step figures.
  const auto row = [](const std::string& text) {
    for (const char* tail : {"Stop making changes", "Do not begin", "Prefer finishing", "past the target"}) {
      if (text.find(tail) != std::string::npos) return std::string(tail);
    }
    // An absent notice and a text with none of the four phrases both end up here, so the scan
    // alone cannot tell them apart.
    return std::string();
  };
  std::vector<std::pair<std::uint64_t, std::string>> changes;
  std::string previous;
  for (std::uint64_t step = 1; step <= 20; ++step) {
    const std::string text = budget_notice(20, 6, step).value_or("");
    // Kinds are compared, not texts, because the step number makes each text differ from the one
    // before. `previous` starts empty, so the silent steps 1 to 6 add no entry.
    if (row(text) != previous) changes.emplace_back(step, text);
    previous = row(text);
  }
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0].first, 7u);
  // The remaining count includes the current step: 20 - 7 + 1 = 14 here, and 20 - 16 + 1 = 5 in
  // the notice for step 16.
  EXPECT_EQ(changes[0].second,
            "BUDGET: step 7 of 20 (target was 6), 14 remaining. You are past the target, so "
            "favour converging on a working change. Changing approach is still worth it if the "
            "current one is not working; repeating it unchanged is not.");
  EXPECT_EQ(changes[1].first, 11u);
  EXPECT_EQ(changes[1].second,
            "BUDGET: step 11 of 20 (target was 6). Prefer finishing over exploring. If you are "
            "blocked, say so rather than trying another angle.");
  EXPECT_EQ(changes[2].first, 16u);
  EXPECT_EQ(changes[2].second,
            "BUDGET: step 16 of 20, 5 remaining. Finish the current change and verify it. Do not "
            "begin anything new.");
  EXPECT_EQ(changes[3].first, 20u);
  EXPECT_EQ(changes[3].second,
            "BUDGET: this is your final step (20 of 20). Stop making changes. Summarize what you "
            "completed and state plainly what remains unfinished.");
  // Checks the optional itself, since the scan above would also treat an unrecognised text as
  // silence. Step 6 equals the target and is still quiet.
  for (std::uint64_t step = 1; step <= 6; ++step) EXPECT_FALSE(budget_notice(20, 6, step));
  // With the target equal to the limit, even the last step gets no notice; lowering the target to
  // 4 puts step 5 past it and brings the final one.
  EXPECT_FALSE(budget_notice(5, 5, 5));
  EXPECT_TRUE(budget_notice(5, 4, 5)->starts_with("BUDGET: this is your final step (5 of 5)"));
}

// An executor over a temporary workspace whose engine replies are scripted: a test pushes a reply,
// runs the judge, then reads the recorded request. `ws` must stay declared before `z`, because
// members are built in declaration order and `z` is made from its path.
struct Judge : ::testing::Test {
  Judge() : z(executor_new(parts_for(ws.path()))) {
    // Replaces the engine made by parts_for with one the fixture also holds by its concrete type,
    // so that tests can call push and requests on it.
    engine = std::make_shared<RecordingEngine>();
    z.engine = engine;
    z.task = "fix add";
    ws.write("calc.py", "def add(a, b):\n    return a + b\n");
  }
  // A ladder's report whose every check passed.
  static tools::VerificationReport passed_checks() {
    // The tier states keep their default, which the judge takes as passed. The pytest tier comes
    // last, so tests reach it with tiers.back() to turn it into an unverified one.
    tools::VerificationReport report;
    report.passed = true;
    report.tiers.resize(2);
    report.tiers[0].label = "syntax";
    report.tiers[1].label = "pytest";
    report.tiers[1].tier = 3;
    return report;
  }
  TempDir ws;
  Zorid z;
  std::shared_ptr<RecordingEngine> engine;
};

// Only a boolean "passed" is a verdict; anything else is no verdict at
// all, never a pass.
TEST_F(Judge, OnlyABooleanPassedIsAVerdict) {
  // One scripted reply with the tier it must produce. A reason that is not a string only loses its
  // text: {"passed": true, "reason": 3} still passes, with "no reason given". A `passed` that is
  // the string "false" is skipped instead of failed, and its reason is kept in the detail.
  struct Case {
    std::string what;
    engine::Response reply;
    tools::TierState state;
    std::string detail;
  };
  using S = tools::TierState;
  const std::vector<Case> cases{
      {"pass", verdict_reply({{"passed", true}, {"reason", "ok"}}), S::passed, "ok"},
      {"fail", verdict_reply({{"passed", false}, {"reason", "P5"}}), S::failed, "P5"},
      {"no reason", verdict_reply({{"passed", true}, {"reason", 3}}), S::passed, "no reason given"},
      {"string false", verdict_reply({{"passed", "false"}, {"reason", "P5"}}),
       S::skipped_no_verdict, "judge gave no boolean verdict: P5"},
      {"missing", verdict_reply({{"reason", "hm"}}), S::skipped_no_verdict,
       "judge gave no boolean verdict: hm"},
      {"text only", text_reply("looks good"), S::skipped_no_verdict,
       "no structured verdict returned; engine said: looks good"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine->push(c.reply);
    const tools::VerdictTier tier = vurori_judge(z, {ws.path() / "calc.py"}, passed_checks());
    EXPECT_EQ(tier.label, "constitution");
    EXPECT_EQ(tier.tier, 4);
    EXPECT_EQ(tier.state, c.state);
    EXPECT_EQ(tier.detail, c.detail);
  }
  const auto request = engine->requests().front();
  ASSERT_EQ(request.tools.size(), 1u);
  EXPECT_EQ(request.tools[0].name, "submit_verdict");
  const auto* user = request.messages.at(0).content.at(0).as_text();
  ASSERT_NE(user, nullptr);
  // The file is shown under its path relative to the workspace. Its own final newline is kept and
  // another is added before the closing fence, hence the blank line.
  EXPECT_NE(user->text.find("\n### calc.py\n```\ndef add(a, b):\n    return a + b\n\n```\n"),
            std::string::npos)
      << user->text;
}

// The judge is told what the checks could not verify, never that the tests
// pass when some still fail or no longer run.
TEST_F(Judge, IsToldWhatTheChecksCouldNotVerify) {
  struct Case {
    std::string what;
    tools::VerificationReport checked;
    std::string told;
    bool verified;
  };
  // An unverified tier needs both its state and the list of tests behind it; the judge's message
  // names the tests from that list.
  tools::VerificationReport failing_before = passed_checks();
  failing_before.tiers.back().state = tools::TierState::not_verified;
  failing_before.tiers.back().failing_before = {"tests/test_geometry.py::test_area"};
  tools::VerificationReport not_run = passed_checks();
  not_run.tiers.back().state = tools::TierState::not_verified;
  not_run.tiers.back().not_run = {"tests/test_geometry.py::test_x"};
  const std::vector<Case> cases = {
      {"all passed", passed_checks(),
       "\n\nThe compiler, linter and tests already pass.\nChanged files:\n", true},
      {"an old failure", failing_before,
       "\n\nWhat they could not verify: still failing from before: "
       "tests/test_geometry.py::test_area. Everything else the compiler, linter and tests check "
       "passes.\nChanged files:\n",
       false},
      {"a test that no longer runs", not_run,
       "\n\nWhat they could not verify: not run after the change: tests/test_geometry.py::test_x. "
       "Everything else the compiler, linter and tests check passes.\nChanged files:\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine->push(verdict_reply({{"passed", true}, {"reason", "ok"}}));
    (void)vurori_judge(z, {ws.path() / "calc.py"}, c.checked);
    // The engine is shared by all cases and keeps earlier requests, so the newest one belongs to
    // this case.
    const auto request = engine->requests().back();
    const auto* user = request.messages.at(0).content.at(0).as_text();
    ASSERT_NE(user, nullptr);
    EXPECT_NE(user->text.find(c.told), std::string::npos) << user->text;
    // The claim that the checks passed can appear in the system prompt as well as in the user
    // message, so both are examined; dropping it from one alone would still mislead the judge.
    const bool told_passed = request.system.find("have already passed") != std::string::npos;
    EXPECT_EQ(told_passed, c.verified) << request.system;
    if (!c.verified) {
      EXPECT_EQ(user->text.find("already pass"), std::string::npos) << user->text;
    }
  }
}

// A link planted in the workspace cannot show the judge a file outside it.
TEST_F(Judge, ReadsChangedFilesOnlyInsideTheWorkspace) {
  TempDir outside;
  outside.write("secret.txt", "TOKEN=abc");
  // The link's own path lies inside the workspace and only its target is outside, so comparing
  // path prefixes would not exclude it. The second path passed below is outside outright.
  std::filesystem::create_symlink(outside.path() / "secret.txt", ws.path() / "leak.txt");
  EXPECT_EQ(judge_changed_files_text(ws.path(), {ws.path() / "leak.txt", outside.path() / "secret.txt"}),
            "(no readable changed files)");
  // The content alone fills the limit, so big.py does not fit once anything is added around it.
  // The small calc.py after it is left out too, and the omission note is the whole text.
  const std::string big(kJudgeFilesLimit, 'x');
  ws.write("big.py", big);
  EXPECT_EQ(judge_changed_files_text(ws.path(), {ws.path() / "big.py", ws.path() / "calc.py"}),
            "\n[remaining changed files omitted for length]\n");
}

// A malformed verdict leaves the deterministic result standing and is
// traced as skipped; a failing one fails the answer.
TEST_F(Judge, AFinalAnswerCarriesTheJudgesVerdict) {
  // The single shell tier always succeeds, so the judge's reply alone decides whether the turn is
  // done.
  z.symbols = repo::SymbolIndex(ws.path(), std::make_shared<LadderLanguage>(
                                               std::vector<repo::LadderTier>{sh_tier(1, "ok", "true")}));
  z.changed.insert(ws.path() / "calc.py");
  for (const auto& [reply, done] : std::vector<std::pair<engine::Response, bool>>{
           {text_reply("sure"), true},
           {verdict_reply({{"passed", false}, {"reason", "violates P5"}}), false}}) {
    engine->push(reply);
    RunState state;
    state.successful_mutations = 1;
    TurnRecord turn;
    verify_final_answer(z, state, turn, RunInputs{5, 5, 2, false, true}, 1);
    EXPECT_EQ(turn.done, done);
    ASSERT_TRUE(state.last_report);
    // The judge's tier is appended last even when the reply held no verdict, so the report still
    // shows that it was consulted.
    EXPECT_EQ(state.last_report->tiers.back().label, "constitution");
  }
  // The failing reply ran last, so the newest message is the one built from it: the tier's label,
  // then the judge's reason.
  const auto* told = z.messages.back().content.front().as_text();
  ASSERT_NE(told, nullptr);
  EXPECT_EQ(told->text, "Verification FAILED at `constitution`.\n\nviolates P5\n\nFix this before continuing.");
}

// A second verification is traced again only when its one-line summary
// differs from the last one's: new details under the same summary (a test
// runner's timing line) are not news.
TEST_F(Judge, AVerificationIsTracedAgainOnlyWhenItsSummaryChanges) {
  struct Case {
    const char* label;
    std::string script;
    std::vector<bool> passed;
    std::size_t traced;
  };
  // Each script prints the counter kept in file n and then stores it plus one. The shell variable
  // keeps the old value, so `test $n -ge 1` fails on the first run with 0 and passes on the second
  // with 1.
  const Case cases[] = {
      {"the same failure, other details",
       "n=$(cat n); echo \"run $n\"; echo $((n+1)) > n; exit 1", {false, false}, 1},
      {"a failure, then a pass", "n=$(cat n); echo \"run $n\"; echo $((n+1)) > n; test $n -ge 1",
       {false, true}, 2},
  };
  // No replies are queued in this test, so the judge has to stay out of it.
  z.settings.judge = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Restarts the counter for each case. The scripts name n by a relative path, so they count
    // only when run in the workspace.
    ws.write("n", "0");
    z.symbols = repo::SymbolIndex(ws.path(), std::make_shared<LadderLanguage>(
                                                 std::vector<repo::LadderTier>{sh_tier(1, "count", c.script)}));
    z.vurori.ladder.root = ws.path();
    std::vector<std::string> summaries;
    // The observer holds `summaries` by reference, and that vector lives for one case only, so
    // each case installs its own observer before verifying.
    z.tracer.observer =
        std::make_shared<const mission::TraceObserver>([&](const mission::TraceEvent& e) {
          if (const auto* v = std::get_if<mission::TraceEvent::VuroriVerdict>(&e.value)) {
            if (v->tier == "count") summaries.push_back(v->summary);
          }
        });
    // One RunState spans both verifications of a case, so the second starts with the first one's
    // last_report in place; a fresh state each time would lose it.
    RunState state;
    for (const bool passed : c.passed) {
      TurnRecord turn;
      verify_final_answer(z, state, turn, RunInputs{5, 5, 2, false, false}, 1);
      ASSERT_TRUE(state.last_report);
      EXPECT_EQ(state.last_report->passed, passed);
    }
    ASSERT_EQ(summaries.size(), c.traced);
    // The first trace must come from run 0. When only one is expected, this shows that the repeat
    // was dropped and not the original.
    EXPECT_NE(summaries.front().find("run 0"), std::string::npos) << summaries.front();
    if (c.traced == 2) {
      EXPECT_NE(summaries.back().find("run 1"), std::string::npos);
    }
  }
}

TEST(ForgetStagedChanges, ForgetsOnlyWhatWasStaged) {
  TempDir ws;
  Zorid z = executor_new(parts_for(ws.path()));
  const auto written = ws.write("written.py", "x = 1\n");
  z.changed.insert(written);
  // From here a write through the tool context is staged and does not reach the disk, unlike
  // written.py, which already exists as a real file.
  z.tool_context.preview = true;
  tools::write_workspace_file(z.tool_context, ws.path() / "staged.py", "y = 2\n");
  z.changed.insert(ws.path() / "staged.py");
  forget_staged_changes(z);
  EXPECT_EQ(list_changed_paths(z.changed), std::vector<std::filesystem::path>{written});
  EXPECT_TRUE(tools::staged_changes(z.tool_context).empty());
  // Forgetting must discard the staged text, not flush it to the workspace.
  EXPECT_FALSE(std::filesystem::exists(ws.path() / "staged.py"));
}

TEST(PlanNodes, EachDependsOnTheOneBefore) {
  // Ids are the prefix and a number counted from 1, so "c" becomes revision-3 and depends on
  // revision-2, while the first node depends on nothing.
  const auto nodes = plan_nodes_from_steps({"a", "b", "c"}, "revision");
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].id, "revision-1");
  EXPECT_TRUE(nodes[0].dependencies.empty());
  EXPECT_EQ(nodes[2].dependencies, std::vector<std::string>{"revision-2"});
  EXPECT_EQ(nodes[1].expected_output, "b");
  EXPECT_EQ(nodes[1].owner, "zorid");
}

}  // namespace
}  // namespace vireton::agent::testing
