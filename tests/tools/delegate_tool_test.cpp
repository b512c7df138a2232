/*
 * Tests how a task is handed to a child agent, without a real engine. A factory built over a
 * ScriptedChild records each request and either throws or returns a RecordingChild, which records
 * its run and gives back the scripted outcome. The tests then compare the tool's output with what
 * the script recorded: refusals must leave no request, and a delegation that goes through must
 * carry the role, context and step ceiling. The last tests cover the schema and the tools each
 * role receives.
 */
#include "vireton/tools/delegate_tool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "vireton/base/error.h"
#include "vireton/engine/conversation.h"
#include "vireton/tools/registry.h"
#include "vireton/tools/staging.h"

namespace vireton::tools {
namespace {

using nlohmann::json;
using vireton::testing::TempDir;

// A child that records what it was built and run with and ends as told.
struct ScriptedChild {
  // What run() returns, unless one of the two flags makes it fail first.
  SubagentOutcome outcome;
  // Thrown by the factory, before a child exists; fail_to_run is thrown by the child itself. The
  // tool words the two failures differently.
  bool fail_to_start = false;
  bool fail_to_run = false;
  // Filled by the factory even when it then throws, so an empty list proves that no child was
  // asked for.
  std::vector<SubagentRequest> requests;
  std::vector<std::pair<std::string, std::vector<std::string>>> runs;
};

class RecordingChild final : public ChildAgent {
 public:
  explicit RecordingChild(ScriptedChild& script) : script_(script) {}
  SubagentOutcome run(std::string_view task, const std::vector<std::string>& steps) override {
    script_.runs.emplace_back(std::string(task), steps);
    // The context ends up in front of the message: "step 1: engine down".
    if (script_.fail_to_run) throw Error("engine down").context("step 1");
    return script_.outcome;
  }

 private:
  // A reference, because the tool owns the child while the test reads the script afterwards. The
  // script must outlive the tool and its children.
  ScriptedChild& script_;
};

ChildAgentFactory factory_for(ScriptedChild& script) {
  // Captures the script by reference, so the factory must not be used after the script is gone.
  return [&script](const SubagentRequest& request) -> std::unique_ptr<ChildAgent> {
    script.requests.push_back(request);
    if (script.fail_to_start) throw Error("no key").context("building the engine");
    return std::make_unique<RecordingChild>(script);
  };
}

TEST(DelegateTool, RefusalsComeBackAsErrorResultsWithoutAChild) {
  TempDir ws;
  const ToolContext context(ws.path());
  struct Case {
    json arguments;
    std::string content;
  };
  // The refusals cover arguments that are no object, a missing task, a task of the wrong type and
  // one of blanks only, where the ideographic space U+3000 counts as blank. Role names are
  // case-sensitive: "Reviewer" is unknown although "reviewer" exists.
  const std::vector<Case> cases = {
      {json::array(), "`task` is required and must not be empty"},
      {json{{"role", "general"}}, "`task` is required and must not be empty"},
      {json{{"task", 7}}, "`task` is required and must not be empty"},
      {json{{"task", " \t\n\u3000"}}, "`task` is required and must not be empty"},
      {json{{"task", "read"}, {"role", "Reviewer"}},
       "unknown role `Reviewer`; available: general, reviewer, investigator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    ScriptedChild script;
    const auto tool = delegate_tool_new(factory_for(script), 20);
    const ToolOutput out = tool->call(c.arguments, context);
    // The last field marks an error result; the middle one, the changed files, stays empty.
    EXPECT_EQ(out, (ToolOutput{c.content, {}, true}));
    EXPECT_TRUE(script.requests.empty());
  }
}

TEST(DelegateTool, AChildToolAndAnEmptyRoleTableRefuse) {
  TempDir ws;
  const ToolContext context(ws.path());
  ScriptedChild script;
  // The third argument is the depth of the agent holding the tool. At 1 the limit is already
  // reached, so a valid task is refused.
  const DelegateTool nested(subagent_profiles(), factory_for(script), 1, 20);
  EXPECT_EQ(nested.call(json{{"task", "t"}}, context),
            (ToolOutput{"delegation is limited to depth 1; do this subtask yourself", {}, true}));
  // At depth 0 delegation is allowed, so this refusal comes from the empty role table alone.
  const DelegateTool empty({}, factory_for(script), 0, 20);
  EXPECT_EQ(empty.call(json{{"task", "t"}}, context),
            (ToolOutput{"no roles are configured", {}, true}));
  EXPECT_TRUE(script.requests.empty());
}

TEST(DelegateTool, TheChildGetsTheRoleTheSharedContextAndHalfTheBudget) {
  TempDir ws;
  ToolContext context(ws.path());
  // Set on the parent so that its arrival in the child's context can be checked below.
  context.preview = true;
  ScriptedChild script;
  // In order: the files changed, the closing text, the steps taken, and whether the child
  // finished.
  script.outcome = {{ws.path() / "a.py"}, "renamed it", 4, true};
  const auto tool = delegate_tool_new(factory_for(script), 20);
  const ToolOutput out = tool->call(json{{"task", "  rename f  "}}, context);

  // The child's files are passed on as the tool's own, and a finished run is no error.
  EXPECT_EQ(out, (ToolOutput{"[general subagent, 4 step(s)] renamed it", {ws.path() / "a.py"},
                             false}));
  ASSERT_EQ(script.requests.size(), 1U);
  const SubagentRequest& request = script.requests[0];
  // The blanks around the task survive: they matter only for the check that it is not empty.
  EXPECT_EQ(request.task, "  rename f  ");
  // No role was named, so the first entry of the table, general, is used.
  EXPECT_EQ(request.role, subagent_profiles()[0]);
  EXPECT_EQ(request.depth, 1U);
  // Half of the parent's 20.
  EXPECT_EQ(request.step_ceiling, 10U);
  EXPECT_TRUE(request.context.preview);
  EXPECT_EQ(request.context.staging, context.staging);
  EXPECT_EQ(request.context.history, context.history);
  ASSERT_EQ(script.runs.size(), 1U);
  EXPECT_EQ(script.runs[0].first, "  rename f  ");
  // The child gets the whole task as its only step.
  EXPECT_EQ(script.runs[0].second, std::vector<std::string>{"  rename f  "});
}

TEST(DelegateTool, ChildFailuresAndUnfinishedRunsAreFlagged) {
  TempDir ws;
  const ToolContext context(ws.path());
  {
    ScriptedChild script;
    script.fail_to_start = true;
    const ToolOutput out =
        delegate_tool_new(factory_for(script), 20)->call(json{{"task", "t"}}, context);
    EXPECT_EQ(out, (ToolOutput{"could not start a child agent: building the engine: no key", {},
                               true}));
  }
  {
    ScriptedChild script;
    script.fail_to_run = true;
    const ToolOutput out = delegate_tool_new(factory_for(script), 20)
                               ->call(json{{"task", "t"}, {"role", "reviewer"}}, context);
    EXPECT_EQ(out, (ToolOutput{"the child agent failed: step 1: engine down", {}, true}));
  }
  {
    ScriptedChild script;
    // An unfinished child still has its text reported, but the result is flagged as an error. The
    // parent's 4 steps would halve to 2, and the minimum raises that to 3, the count scripted
    // here.
    script.outcome = {{}, "ran out of steps", 3, false};
    const ToolOutput out = delegate_tool_new(factory_for(script), 4)
                               ->call(json{{"task", "t"}, {"role", "investigator"}}, context);
    EXPECT_EQ(out, (ToolOutput{"[investigator subagent, 3 step(s)] ran out of steps", {}, true}));
    EXPECT_EQ(script.requests.at(0).role.name, "investigator");
  }
}

TEST(DelegateTool, StepCeilingIsHalfTheParentsButAtLeastThree) {
  // Halving rounds down, so 7 gives 3; 2 and 0 would give 1 and 0 and are raised to 3.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {20, 10}, {8, 4}, {7, 3}, {2, 3}, {0, 3}};
  for (const auto& [parent, child] : cases) {
    EXPECT_EQ(child_step_ceiling(parent), child) << parent;
  }
}

TEST(DelegateTool, SchemaListsTheRolesInTableOrder) {
  ScriptedChild script;
  const auto tool = delegate_tool_new(factory_for(script), 20);
  const json schema = tool->input_schema();
  // `role` is left out because a call without it falls back to the general role.
  EXPECT_EQ(schema["required"], json::array({"task"}));
  EXPECT_EQ(schema["properties"]["role"]["enum"],
            json::array({"general", "reviewer", "investigator"}));
  // One string describes all the roles, in table order and joined by " | ", so changing a role's
  // wording in the table changes this text.
  EXPECT_EQ(schema["properties"]["role"]["description"],
            "general: A capable generalist. Use when the subtask is ordinary work. | reviewer: "
            "Reads and critiques without editing. Use to get an opinion on work already done. | "
            "investigator: Searches and reads to answer a question. Use when finding the answer "
            "costs more reading than the answer is worth remembering.");
  // The answer takes no arguments, so it holds for a call to a read-only role as well.
  EXPECT_TRUE(tool->is_mutating());
  EXPECT_EQ(tool->definition().name, "delegate");
}

TEST(DelegateTool, OnlyTheGeneralRoleGetsToolsThatWrite) {
  auto names = [](const ToolRegistry& r) {
    std::vector<std::string> out;
    for (const auto& t : r.tools()) out.push_back(t->name());
    return out;
  };
  for (const SubagentRole& role : subagent_profiles()) {
    SCOPED_TRACE(role.name);
    const ToolRegistry registry = child_registry(role);
    // Every role other than general lands in the else branch, so a new role in the table is
    // expected to be read-only until this test says otherwise. Those registries hold no guard, as
    // none of their three tools writes.
    if (role.name == "general") {
      EXPECT_EQ(names(registry),
                (std::vector<std::string>{"read_file", "write_file", "edit_file", "list_dir",
                                          "search", "ask_user", "verify", "run"}));
      EXPECT_EQ(registry.guards().size(), 1U);
    } else {
      EXPECT_EQ(names(registry), (std::vector<std::string>{"read_file", "list_dir", "search"}));
      EXPECT_TRUE(registry.guards().empty());
    }
  }
}

}  // namespace
}  // namespace vireton::tools
