#include "vireton/app/factories.h"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "vireton/agent/constitution.h"
#include "vireton/agent/conversation_checkpoint.h"
#include "vireton/app/chat.h"
#include "vireton/app/plan_run.h"
#include "vireton/base/error.h"
#include "vireton/engine/mock.h"
#include "vireton/mission/tracer.h"
#include "vireton/repo/dededa/language_set.h"
#include "vireton/repo/dededa/symbol_index.h"
#include "vireton/repo/revivozar/chunk_index.h"
#include "vireton/repo/rovav/gate.h"
#include "vireton/repo/rovav/graph.h"
#include "vireton/repo/rovav/scan.h"
#include "vireton/tools/default_registry.h"
#include "vireton/tools/vurori/records.h"

namespace vireton::app {

namespace {

class ZoridChild final : public tools::ChildAgent {
 public:
  explicit ZoridChild(agent::Zorid executor) : executor_(std::move(executor)) {}
  tools::SubagentOutcome run(std::string_view task,
                             const std::vector<std::string>& steps) override {
    agent::RunOutcome run = run_planned_task(executor_, task, agent::Plan{steps});
    return tools::SubagentOutcome{.changed = std::move(run.changed),
                                  .summary = std::move(run.summary),
                                  .steps_used = run.steps_used,
                                  .done = run.halt == agent::Halt::done};
  }

 private:
  agent::Zorid executor_;
};

tools::Vurori fresh_vurori(const std::filesystem::path& root, const EnvLookup& env) {
  tools::Vurori ladder =
      tools::make_vurori(root, tools::verifier_sandbox_policy(), /*census_enabled=*/true);
  ladder.env = env;
  return ladder;
}

}  // namespace

std::filesystem::path acp_log_path(const std::filesystem::path& root) {
  return root / ".vireton" / fmt::format("acp-{}.jsonl", ::getpid());
}

agent::Zorid build_child_executor(const ChildAgentSetup& setup,
                                  const tools::SubagentRequest& request) {
  const ParentHandles parent = setup.parent ? *setup.parent : ParentHandles{};
  engine::EnginePtr engine =
      engine::build_resilient_engine(engine_settings(setup.config), setup.engines);
  if (parent.quota) engine = std::make_shared<engine::BudgetedEngine>(engine, parent.quota);
  tools::ToolRegistry registry = tools::child_registry(request.role);
  repo::SymbolIndex symbols = repo::build_symbol_index(setup.root, setup.repo);
  agent::Constitution constitution = agent::load_constitution(setup.root);
  const std::uint64_t ceiling = request.step_ceiling;
  mission::Tracer tracer = mission::Tracer(setup.root, "child").with_file(setup.trace_path);

  agent::Zorid child = agent::executor_new(agent::ExecutorParts{
      .engine = std::move(engine),
      .tools = std::move(registry),
      .tool_context = request.context,
      .vurori = agent::VuroriState{.ladder = fresh_vurori(setup.root, setup.repo.env),
                                   .baseline_enabled = false},
      .symbols = std::move(symbols),
      .constitution = std::move(constitution),
      .limits = {.max_steps = ceiling, .target_steps = ceiling - ceiling / 2, .stuck_after = 2},
      .tracer = std::move(tracer),
      .max_tokens = setup.config.max_tokens,
      .judge = false});
  child.settings.assigned_tokens = setup.config.context_window;
  child.settings.compact_at_tokens = setup.config.compact_at;
  child.system_prompt = request.role.instructions;
  if (parent.cancel) child.cancel = parent.cancel;
  child.approver = parent.approver;
  child.quota = parent.quota;
  return child;
}

tools::ChildAgentFactory child_agent_factory(ChildAgentSetup setup) {
  auto shared = std::make_shared<const ChildAgentSetup>(std::move(setup));
  return [shared](const tools::SubagentRequest& request) -> std::unique_ptr<tools::ChildAgent> {
    return std::make_unique<ZoridChild>(build_child_executor(*shared, request));
  };
}

AcpSessionFactory acp_session_factory(AcpFactoryState state) {
  auto shared = std::make_shared<const AcpFactoryState>(std::move(state));
  return [shared](const std::string& working_directory,
                  std::shared_ptr<std::atomic<bool>> cancel,
                  std::shared_ptr<agent::ToolApprover> approver) -> agent::Zorid {
    const AcpFactoryState& s = *shared;
    std::error_code ec;
    std::filesystem::path root = std::filesystem::canonical(working_directory, ec);
    if (ec) root = working_directory;
    if (s.policy_identity) {
      agent::check_conversation_restore_supported(
          root, agent::RestoreSetup{.delegate = s.run.delegate,
                                    .mcp_config = s.run.mcp_config.has_value(),
                                    .dry_run = s.run.dry_run});
    }
    repo::SymbolIndex symbols = repo::build_symbol_index(root, s.host.repo);
    auto chunks = std::make_shared<const repo::ChunkIndex>(
        repo::build_chunk_index(root, symbols.languages(), s.host.repo.env));
    const std::filesystem::path log_path = acp_log_path(root);
    tools::ToolRegistry registry = tools::registry_with_search_code(chunks);
    if (s.host.mcp) {
      // Standard output carries the editor's protocol: what was started is
      // told on the banner's stream, never there.
      for (const std::string& line : s.host.mcp(registry, root, s.run.mcp_config)) {
        if (s.host.banner != nullptr) fmt::print(s.host.banner, "{:<13}{}\n", "mcp", line);
      }
      if (s.host.banner != nullptr) std::fflush(s.host.banner);
    }

    auto parent = std::make_shared<ParentHandles>();
    if (s.run.delegate) {
      registry.add_tool(tools::delegate_tool_new(
          child_agent_factory(ChildAgentSetup{.config = clone_config(s.config),
                                              .root = root,
                                              .trace_path = log_path,
                                              .engines = s.host.engines,
                                              .repo = s.host.repo,
                                              .parent = parent}),
          s.run.max_steps));
    }
    engine::EnginePtr engine = engine::scripted_engine_from_env(s.host.engines.env);
    if (!engine) engine = engine::build_resilient_engine(engine_settings(s.config), s.host.engines);

    tools::ToolContext tool_context(root);
    tool_context.preview = s.preview;
    tool_context.host = s.host.repo;
    agent::Constitution constitution = agent::load_constitution(root);
    mission::Tracer tracer = mission::Tracer(root, "acp").with_file(log_path);

    agent::Zorid executor = agent::executor_new(agent::ExecutorParts{
        .engine = std::move(engine),
        .tools = std::move(registry),
        .tool_context = std::move(tool_context),
        .vurori = agent::VuroriState{.ladder = fresh_vurori(root, s.host.repo.env),
                                     .baseline_enabled = true},
        .symbols = std::move(symbols),
        .constitution = std::move(constitution),
        .limits = {.max_steps = s.run.max_steps,
                   .target_steps = std::min(s.run.target_steps, s.run.max_steps),
                   .stuck_after = 2},
        .tracer = std::move(tracer),
        .max_tokens = s.config.max_tokens,
        .judge = !s.run.no_judge});
    executor.settings.assigned_tokens = s.config.context_window;
    executor.settings.compact_at_tokens = s.config.compact_at;
    executor.cancel = std::move(cancel);
    executor.approver = std::move(approver);
    parent->cancel = executor.cancel;
    parent->approver = executor.approver;
    if (s.policy_identity) agent::check_restore_preconditions(executor, *s.policy_identity);

    if (!s.run.no_context) {
      auto graph =
          std::make_shared<repo::RepoGraph>(root, repo::boxed_language_set(root, s.host.repo));
      (void)repo::scan_repository(*graph, s.host.repo.env);
      auto gate = std::make_unique<repo::RelevanceGate>(std::move(graph), 0.5);
      gate->prepare();
      executor = agent::with_relevance_gate(std::move(executor), std::move(gate));
    }
    return executor;
  };
}

}  // namespace vireton::app
