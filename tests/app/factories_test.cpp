/*
 * Checks the two factories that build executors for sessions not started from the command line:
 * children delegated by a parent, and sessions opened by an editor. A child must take its tools
 * and prompt from its role, its limits from the request and the Config, and its cancel flag,
 * approver and quota from the parent. Editor sessions must share a single trace file per process
 * and use the handles passed to each factory call. No model server is contacted, since the engines
 * are either never asked or replaced by a script.
 */
#include "vireton/app/factories.h"

#include <unistd.h>

#include <cstdio>
#include <optional>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/env.h"
#include "support/temp_dir.h"
#include "vireton/base/error.h"
#include "vireton/tools/staging.h"

namespace vireton::app {
namespace {

using vireton::testing::env_of;
using vireton::testing::TempDir;

// An engine that opens no connection until asked.
Config offline_config(const std::filesystem::path& root) {
  // The token numbers come back in the child checks: max_tokens as it is, and context_window as
  // assigned_tokens.
  Config config;
  config.engine = engine::EngineKind::ollama;
  config.model = "m";
  config.workspace = root;
  config.max_tokens = 1234;
  config.context_window = 7000;
  return config;
}

struct AlwaysYes final : agent::ToolApprover {
  bool approve(std::string_view, const nlohmann::json&) override { return true; }
};

// Lists names in registry order; the tests rely on that order, for instance to find delegate in
// last place.
std::vector<std::string> tool_names(const agent::Zorid& z) {
  std::vector<std::string> out;
  for (const auto& t : z.tools.tools()) out.push_back(t->name());
  return out;
}

// Throws rather than returning an empty role, so a misspelt or removed name cannot pass unnoticed.
tools::SubagentRole role_named(std::string_view name) {
  for (const auto& role : tools::subagent_profiles()) {
    if (role.name == name) return role;
  }
  throw Error("no such role");
}

TEST(ChildAgentFactory, ChildrenShareTheParentsContextAndHandles) {
  TempDir ws;
  ChildAgentSetup setup{.config = offline_config(ws.path()),
                        .root = ws.path(),
                        .trace_path = ws.path() / ".vireton" / "trace-1.jsonl",
                        .engines = {},
                        .repo = {}};
  // The handles are set through setup.parent after the setup exists, and must be in place before
  // build_child_executor runs, which hands them on to the child.
  setup.parent->cancel = std::make_shared<std::atomic<bool>>(false);
  setup.parent->approver = std::make_shared<AlwaysYes>();
  setup.parent->quota = engine::EngineQuota::create(5, std::nullopt, 1);
  tools::ToolContext parent_context(ws.path());
  parent_context.preview = true;

  const agent::Zorid child = build_child_executor(
      setup, tools::SubagentRequest{.task = "t",
                                    .role = role_named("reviewer"),
                                    .context = parent_context,
                                    .depth = 1,
                                    .step_ceiling = 10});
  // The reviewer is offered nothing that writes, edits or runs, unlike the general role below.
  EXPECT_EQ(tool_names(child), (std::vector<std::string>{"read_file", "list_dir", "search"}));
  EXPECT_EQ(child.settings.max_steps, 10U);
  // The target is half the step ceiling, rounded up: 10 - 10 / 2 = 5 here, and 3 - 3 / 2 = 2 for
  // the general child below.
  EXPECT_EQ(child.settings.target_steps, 5U);
  EXPECT_EQ(child.settings.stuck_after, 2U);
  EXPECT_FALSE(child.settings.judge);
  EXPECT_FALSE(child.vurori.baseline_enabled);
  EXPECT_EQ(child.settings.max_tokens, 1234U);
  EXPECT_EQ(child.settings.assigned_tokens, 7000U);
  // The role's instructions are the entire system prompt; nothing is added before or after them.
  EXPECT_EQ(child.system_prompt, role_named("reviewer").instructions);
  EXPECT_EQ(child.tool_context.staging, parent_context.staging);
  EXPECT_EQ(child.tool_context.history, parent_context.history);
  EXPECT_TRUE(child.tool_context.preview);
  // Shared pointers compare by address, so this proves the child watches the very flag the parent
  // holds. With a copy of the flag, cancelling the parent would leave the child running.
  EXPECT_EQ(child.cancel, setup.parent->cancel);
  EXPECT_EQ(child.approver, setup.parent->approver);
  // Parent and child must draw on one quota object; a separate one would let a child go past the
  // parent's allowance.
  EXPECT_EQ(child.quota, setup.parent->quota);
  EXPECT_EQ(child.tracer.label, "child");
  EXPECT_EQ(child.tracer.path, setup.trace_path);
  EXPECT_FALSE(child.relevance_gate);

  const agent::Zorid general = build_child_executor(
      setup, tools::SubagentRequest{.task = "t",
                                    .role = role_named("general"),
                                    .context = parent_context,
                                    .depth = 1,
                                    .step_ceiling = 3});
  EXPECT_EQ(tool_names(general),
            (std::vector<std::string>{"read_file", "write_file", "edit_file", "list_dir", "search",
                                      "ask_user", "verify", "run"}));
  EXPECT_EQ(general.settings.target_steps, 2U);
  // Both children write to the same trace path, so the run id is what tells their records apart.
  EXPECT_NE(general.tracer.run_id, child.tracer.run_id);
}

// Making the factory with an unusable engine succeeds; the Error comes from the call that asks for
// a child. A caller therefore has to handle failure at each delegation and not just at setup.
TEST(ChildAgentFactory, AnEngineThatCannotBeBuiltIsTheFactorysError) {
  TempDir ws;
  Config config = offline_config(ws.path());
  config.engine = engine::EngineKind::none;
  const auto factory = child_agent_factory(ChildAgentSetup{
      .config = config,
      .root = ws.path(),
      .trace_path = ws.path() / "t.jsonl",
      .engines = {},
      .repo = {}});
  EXPECT_THROW((void)factory(tools::SubagentRequest{.task = "t",
                                                    .role = role_named("general"),
                                                    .context = tools::ToolContext(ws.path()),
                                                    .depth = 1,
                                                    .step_ceiling = 3}),
               Error);
}

TEST(AcpSessionFactory, SessionsShareOneLogAndTakeTheGivenHandles) {
  TempDir ws;
  LoopArgs run;
  run.delegate = true;
  run.max_steps = 8;
  AcpFactoryState state{.run = run,
                        .config = offline_config(ws.path()),
                        .policy_identity = std::nullopt,
                        .preview = true,
                        .host = {}};
  // The scripted replies take precedence over the ollama engine named in the Config, which is why
  // the engine's name is expected to be mock further down. The variable is passed through the
  // host, so the process's real environment stays untouched.
  state.host.engines.env = env_of({{"VIRETON_SCRIPT", R"(["hello"])"}});
  const AcpSessionFactory factory = acp_session_factory(std::move(state));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto approver = std::make_shared<AlwaysYes>();
  // The trailing "/." spells the same directory in another way. Both sessions must still end up
  // with the same canonical root, and so with the same log path.
  const agent::Zorid one = factory(ws.path().string() + "/.", cancel, approver);
  const agent::Zorid two = factory(ws.path().string(), cancel, approver);
  const auto root = std::filesystem::canonical(ws.path());
  // The process id is in the file name, so sessions of one process share a log while another
  // process in the same workspace writes its own.
  const auto log = root / ".vireton" / fmt::format("acp-{}.jsonl", ::getpid());
  EXPECT_EQ(one.tracer.path, log);
  EXPECT_EQ(two.tracer.path, log);
  EXPECT_EQ(one.tracer.label, "acp");
  // Records of different sessions in the shared log are told apart by their run ids.
  EXPECT_NE(one.tracer.run_id, two.tracer.run_id);
  EXPECT_EQ(one.cancel, cancel);
  EXPECT_EQ(one.approver, approver);
  EXPECT_FALSE(one.quota);
  EXPECT_TRUE(one.tool_context.preview);
  EXPECT_EQ(one.engine->name(), "mock");
  EXPECT_EQ(tool_names(one).back(), "delegate");
  EXPECT_TRUE(one.relevance_gate);

  // A working directory that cannot be made canonical is used as given.
  const std::string missing = (ws.path() / "gone").string();
  // Nothing exists at this path, so it cannot be resolved. The factory must fall back to the given
  // text and still return a session rather than throw.
  const agent::Zorid three = factory(missing, cancel, approver);
  EXPECT_EQ(three.tool_context.root, std::filesystem::path(missing));
}

// Plays the part of a tool brought in from an MCP server, so that its place in the registry can be
// checked.
class NamedTool final : public tools::Tool {
 public:
  std::string name() const override { return "srv.tool"; }
  std::string description() const override { return "from a server"; }
  nlohmann::json input_schema() const override { return nlohmann::json::object(); }
  bool is_mutating() const override { return true; }
  tools::ToolOutput call(const nlohmann::json&, const tools::ToolContext&) const override {
    return tools::ToolOutput::ok("");
  }
};

// An editor session's MCP report goes to the banner's stream, since
// standard output is the protocol's.
TEST(AcpSessionFactory, McpToolsJoinBeforeDelegationAndTheReportGoesToTheBanner) {
  TempDir ws;
  LoopArgs run;
  run.delegate = true;
  run.mcp_config = ws.path() / "mcp.json";
  AcpFactoryState state{.run = run,
                        .config = offline_config(ws.path()),
                        .policy_identity = std::nullopt,
                        .preview = true,
                        .host = {}};
  state.host.engines.env = env_of({{"VIRETON_SCRIPT", R"(["hello"])"}});
  std::optional<std::filesystem::path> asked;
  // Stands in for connecting to MCP servers: it notes the config path it was given, registers one
  // tool and returns two report lines. It captures asked by reference, so the factory must not be
  // called after asked goes out of scope.
  state.host.mcp = [&](tools::ToolRegistry& registry, const std::filesystem::path&,
                       const std::optional<std::filesystem::path>& config_path) {
    asked = config_path;
    registry.add_tool(std::make_shared<NamedTool>());
    return std::vector<std::string>{"srv \u2014 1 tool(s)", "srv.other already exists; skipped"};
  };
  // The factory writes its report to this stream, so it stays open until the text has been read
  // back.
  std::FILE* banner = std::tmpfile();
  ASSERT_NE(banner, nullptr);
  state.host.banner = banner;
  const AcpSessionFactory factory = acp_session_factory(std::move(state));
  const agent::Zorid session = factory(ws.path().string(), std::make_shared<std::atomic<bool>>(false),
                                       std::make_shared<AlwaysYes>());
  EXPECT_EQ(asked, ws.path() / "mcp.json");
  const std::vector<std::string> names = tool_names(session);
  // Guards the index below: with fewer than two names, the unsigned names.size() - 2 would wrap
  // around to a huge value.
  ASSERT_GE(names.size(), 2u);
  // MCP tools are registered before delegation is added, so srv.tool comes second to last and
  // delegate last.
  EXPECT_EQ(names[names.size() - 2], "srv.tool");
  EXPECT_EQ(names.back(), "delegate");

  // A stream that was just written must be repositioned before it is read. This also flushes the
  // pending text and makes the read start at the first byte.
  std::rewind(banner);
  std::string written(4096, '\0');
  // Cuts the buffer to the bytes actually read; without this the comparison would include the
  // unused zero bytes.
  written.resize(std::fread(written.data(), 1, written.size(), banner));
  std::fclose(banner);
  EXPECT_EQ(written,
            "mcp          srv \u2014 1 tool(s)\nmcp          srv.other already exists; skipped\n");
}

}  // namespace
}  // namespace vireton::app
