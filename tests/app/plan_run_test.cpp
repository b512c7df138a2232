#include "vireton/app/plan_run.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/loop_fixture.h"
#include "support/temp_dir.h"
#include "vireton/agent/vazir.h"
#include "vireton/engine/mock.h"

namespace vireton::app {
namespace {

// Each front end's rule, on a short and a long task: whether Vazir is
// asked, the plan the run is given, and that a follow-up never plans.
TEST(StartTask, EachRulePlansOrNotAndRunsWhatItPlanned) {
  const std::string short_task = "explain the parser";
  const std::string long_task = "please explain how the parser reads input";
  struct Case {
    const char* name;
    PlanRule rule;
    std::string task;
    bool planner_asked;
    std::optional<std::vector<std::string>> told;
  };
  const Case cases[] = {
      {"planner, short", PlanRule::planner, short_task, true,
       std::vector<std::string>{"Read the parser"}},
      {"longer tasks, short", PlanRule::longer_tasks, short_task, false,
       std::vector<std::string>{short_task}},
      {"longer tasks, long", PlanRule::longer_tasks, long_task, true,
       std::vector<std::string>{"Read the parser"}},
      {"as is, long", PlanRule::as_is, long_task, false, std::vector<std::string>{long_task}},
      {"follow-up, long", PlanRule::follow_up, long_task, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir ws;
    std::vector<engine::Response> script;
    if (c.planner_asked) script.push_back(agent::testing::text_reply("1. Read the parser"));
    script.push_back(agent::testing::text_reply("The parser reads tokens."));
    agent::Zorid executor = agent::testing::scripted_executor(
        ws.path(), script, {agent::testing::sh_tier(1, "check", "true")});
    executor.settings.judge = false;
    executor.settings.memory = false;
    auto engine = std::dynamic_pointer_cast<engine::MockEngine>(executor.engine);

    std::optional<std::vector<std::string>> told;
    const agent::RunOutcome outcome = start_task(
        executor, c.task,
        TaskStart{.plan = c.rule, .planned = [&](const agent::Plan& p) { told = p.steps; }});
    EXPECT_EQ(engine->remaining(), 0U) << "the planner was asked exactly when the rule says";
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(outcome.halt, agent::Halt::done);
    EXPECT_TRUE(executor.mission) << "every start begins a mission";
    EXPECT_TRUE(executor.environment) << "the mission's beginning probed the workspace";
  }
}

// A new task's environment is probed before anything runs, the planner
// included.
TEST(StartTask, TheEnvironmentIsProbedBeforeThePlanner) {
  // Notes, for each request, whether the executor held the record then.
  struct WatchingEngine final : engine::Engine {
    std::shared_ptr<engine::Engine> inner;
    const agent::Zorid* executor = nullptr;
    std::vector<bool> probed;
    engine::Response complete(const engine::EngineRequest& request) override {
      probed.push_back(executor->environment.has_value());
      return inner->complete(request);
    }
    std::string_view name() const override { return inner->name(); }
    bool supports_native_tools() const override { return inner->supports_native_tools(); }
  };
  for (const PlanRule rule : {PlanRule::planner, PlanRule::longer_tasks}) {
    testing::TempDir ws;
    ws.write("AGENTS.md", "Run the tests before you finish.\n");
    agent::Zorid executor = agent::testing::scripted_executor(
        ws.path(),
        {agent::testing::text_reply("1. Read the parser"),
         agent::testing::text_reply("The parser reads tokens.")},
        {agent::testing::sh_tier(1, "check", "true")});
    executor.settings.judge = false;
    executor.settings.memory = false;
    auto engine = std::make_shared<WatchingEngine>();
    engine->inner = executor.engine;
    engine->executor = &executor;
    executor.engine = engine;

    const agent::RunOutcome outcome =
        start_task(executor, "please explain how the parser reads input", TaskStart{.plan = rule});
    EXPECT_EQ(outcome.halt, agent::Halt::done);
    ASSERT_EQ(engine->probed.size(), 2U);
    EXPECT_TRUE(engine->probed.front()) << "the planner ran before the probe";
    EXPECT_TRUE(executor.mission);
  }
}

}  // namespace
}  // namespace vireton::app
