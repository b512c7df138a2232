/*
 * Builds executors from the same Config and LoopArgs in three ways and checks that they agree.
 * build_session makes the command-line one, the factory from acp_session_factory makes the
 * editor's, and build_child_executor makes a delegated child. The session's settings are first
 * checked against the inputs and then serve as the reference for the other two. A setting that
 * reaches just one of the builders therefore fails here.
 */
#include "vireton/app/executor_builder.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/env.h"
#include "support/temp_dir.h"
#include "vireton/app/factories.h"
#include "vireton/app/session.h"
#include "vireton/base/error.h"

namespace vireton::app {
namespace {

using vireton::testing::TempDir;

struct ApprovesAll final : agent::ToolApprover {
  bool approve(std::string_view, const nlohmann::json&) override { return true; }
};

// Keeps the registry's order, so comparing two results also catches tools that are offered in a
// different order.
std::vector<std::string> offered_tools(const agent::Zorid& z) {
  std::vector<std::string> out;
  for (const auto& t : z.tools.tools()) out.push_back(t->name());
  return out;
}

// Throws on an unknown name, so a renamed role fails the test instead of building a child from an
// empty role.
tools::SubagentRole builder_role(std::string_view name) {
  for (const auto& role : tools::subagent_profiles()) {
    if (role.name == name) return role;
  }
  throw Error("no such role");
}

// One set of run options, given to each builder: the command-line session
// (task, serve, repl and eval), the editor's session factory and a child
// delegated from either. Their executors agree on every limit and setting
// except where their kinds differ by design.
TEST(ExecutorBuilder, OneSetOfRunOptionsGivesTheSameExecutorWhicheverFrontEndBuildsIt) {
  struct Case {
    const char* name;
    LoopArgs run;
  };
  std::vector<Case> cases;
  {
    // The target is deliberately above the maximum, which makes the builder cap it: 12 against 9
    // must give 9.
    LoopArgs run;
    run.max_steps = 9;
    run.target_steps = 12;
    run.no_judge = true;
    run.delegate = true;
    cases.push_back({"target above max, no judge, delegation", run});
  }
  {
    // Here the target of 4 lies below the maximum of 30 and must come through unchanged.
    // no_context must leave both relevance gates empty.
    LoopArgs run;
    run.max_steps = 30;
    run.target_steps = 4;
    run.no_context = true;
    cases.push_back({"no context", run});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    ws.write("a.py", "def f():\n    return 1\n");
    Config config;
    config.engine = engine::EngineKind::ollama;
    config.model = "m";
    config.workspace = ws.path();
    config.max_tokens = 1234;
    config.context_window = 7000;
    config.compact_at = 5000;
    SessionHost host;
    // Takes the banner text away from the test's own output. The host is copied into the factory
    // state with this pointer in it, so the stream has to stay open until both the session and the
    // editor executor are built.
    std::FILE* banner = std::tmpfile();
    ASSERT_NE(banner, nullptr);
    host.banner = banner;

    const Session session = build_session(config, c.run, false, nullptr, host);
    const AcpSessionFactory factory = acp_session_factory(AcpFactoryState{
        .run = c.run, .config = clone_config(config), .policy_identity = std::nullopt,
        .preview = false, .host = host});
    const agent::Zorid editor = factory(ws.path().string(),
                                        std::make_shared<std::atomic<bool>>(false),
                                        std::make_shared<ApprovesAll>());
    std::fclose(banner);

    const agent::ZoridSettings& s = session.executor.settings;
    EXPECT_EQ(s.max_steps, c.run.max_steps);
    // Only the capped value may reach the executor: the two cases give min(12, 9) = 9 and min(4,
    // 30) = 4.
    EXPECT_EQ(s.target_steps, std::min(c.run.target_steps, c.run.max_steps));
    EXPECT_EQ(s.stuck_after, kStuckAfter);
    EXPECT_EQ(s.max_tokens, 1234U);
    EXPECT_EQ(s.judge, !c.run.no_judge);
    EXPECT_EQ(s.assigned_tokens, 7000U);
    EXPECT_EQ(s.compact_at_tokens, 5000U);
    // Compares the whole settings struct, so a difference in a field not named above is caught
    // too.
    EXPECT_EQ(editor.settings, s);
    EXPECT_EQ(editor.vurori.baseline_enabled, session.executor.vurori.baseline_enabled);
    EXPECT_EQ(static_cast<bool>(editor.relevance_gate), !c.run.no_context);
    EXPECT_EQ(static_cast<bool>(session.executor.relevance_gate), !c.run.no_context);
    EXPECT_EQ(offered_tools(editor), offered_tools(session.executor));
    EXPECT_EQ(editor.symbols.symbol_count(), session.executor.symbols.symbol_count());

    // A child on a budget of the same size: its own target and no judge,
    // everything else as its parent's.
    ChildAgentSetup setup{.config = clone_config(config),
                          .root = ws.path(),
                          .trace_path = ws.path() / "t.jsonl",
                          .engines = {},
                          .repo = {}};
    // The child runs in the parent session's tool context, and step_ceiling becomes its max_steps.
    // Passing the parent's own maximum leaves the target and the judge as the sole differences to
    // expect.
    const agent::Zorid child = build_child_executor(
        setup, tools::SubagentRequest{.task = "t",
                                      .role = builder_role("general"),
                                      .context = session.executor.tool_context,
                                      .depth = 1,
                                      .step_ceiling = c.run.max_steps});
    agent::ZoridSettings expected = s;
    // Half of the budget, rounded up because the integer division rounds down: 9 - 4 = 5 in the
    // first case and 30 - 15 = 15 in the second.
    expected.target_steps = c.run.max_steps - c.run.max_steps / 2;
    expected.judge = false;
    EXPECT_EQ(child.settings, expected);
  }
}

}  // namespace
}  // namespace vireton::app
