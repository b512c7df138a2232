/*
 * Assembles an executor in one pass: it picks the engine, indexes the workspace, fills the tool
 * registry, prepares the tool context and the Vurori ladder, then moves these parts into the
 * executor. The order matters because later steps take from earlier ones: the indexes are emptied
 * piece by piece, and the ladder reads the tool context before that context is moved away. The
 * profile decides which steps run, while the inputs supply the values. Settings that are not among
 * the executor's parts are written onto it at the end.
 */
#include "vireton/app/executor_builder.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vireton/agent/constitution.h"
#include "vireton/app/chat.h"
#include "vireton/app/factories.h"
#include "vireton/engine/mock.h"
#include "vireton/mission/tracer.h"
#include "vireton/net/http.h"
#include "vireton/repo/dededa/symbol_index.h"
#include "vireton/repo/revivozar/chunk_index.h"
#include "vireton/repo/rovav/gate.h"
#include "vireton/repo/rovav/graph.h"
#include "vireton/repo/workspace_indexes.h"
#include "vireton/tools/default_registry.h"
#include "vireton/tools/delegate_tool.h"
#include "vireton/tools/guards.h"
#include "vireton/tools/sandbox/python_caches.h"
#include "vireton/tools/vurori/records.h"

namespace vireton::app {

agent::HaltingLimits run_step_limits(const LoopArgs& run) {
  // The target never exceeds the maximum: with max_steps 4 and target_steps 6, the target becomes
  // 4.
  return {.max_steps = run.max_steps,
          .target_steps = std::min(run.target_steps, run.max_steps),
          .stuck_after = kStuckAfter};
}

agent::HaltingLimits child_step_limits(std::uint64_t budget) {
  // Integer division rounds the subtracted half down, so the target rounds up: a budget of 5 gives
  // 5 - 2 = 3, a budget of 1 gives 1, and 0 gives 0.
  return {.max_steps = budget, .target_steps = budget - budget / 2, .stuck_after = kStuckAfter};
}

namespace {

// `over_http`: set when the engine is one that sends requests.
engine::EnginePtr engine_for(const ExecutorProfile& profile, const ExecutorInputs& in,
                             bool& over_http) {
  over_http = false;
  engine::EnginePtr engine;
  // Replayed responses come before a scripted engine. Both leave `over_http` false, so the caller
  // does not load the HTTP library for them.
  if (profile.session_options && in.run.replay_responses) {
    engine = engine::MockEngine::replay(display_path(*in.run.replay_responses),
                                        load_replay_responses(*in.run.replay_responses));
  } else if (profile.scripted_engine) {
    engine = engine::scripted_engine_from_env(in.host.engines.env);
  }
  // Reached with no engine when neither branch applied or when the environment gave no script; the
  // configured engine is then built.
  if (!engine) {
    engine = engine::build_resilient_engine(engine_settings(in.config), in.host.engines);
    over_http = true;
  }
  // The wrapper goes around whichever engine was chosen, so replayed and scripted engines come
  // under the quota too.
  if (in.quota) engine = std::make_shared<engine::BudgetedEngine>(engine, in.quota);
  return engine;
}

}  // namespace

BuiltExecutor build_executor(const ExecutorProfile& profile, const ExecutorInputs& in) {
  const std::filesystem::path& root = in.root;
  // A request passed along with a workspace profile is ignored. After the check below, a non-null
  // `child` therefore means that a child is being built, and the later steps rely on that.
  const tools::SubagentRequest* child = profile.workspace_tools ? nullptr : in.child;
  if (!profile.workspace_tools && child == nullptr) {
    throw Error("a child executor needs its request");
  }
  bool over_http = false;
  engine::EnginePtr engine = engine_for(profile, in, over_http);
  const std::string engine_label(engine->name());

  std::uint64_t chunk_count = 0;
  std::optional<repo::ScanReport> scan;
  std::vector<std::string> mcp_lines;
  std::shared_ptr<ParentHandles> children;
  // One walk and one read of each file gives every index the executor uses.
  const bool gate = profile.relevance_gate && !in.run.no_context;
  std::optional<repo::WorkspaceIndexes> indexes;
  // The engine's first request comes once the indexes are built: loading
  // what it sends with meanwhile takes that wait off it.
  std::jthread http_loading;
  // A jthread joins when it is destroyed, so this function does not return, even through an
  // exception, before the loading thread has ended.
  if (over_http && profile.workspace_tools) http_loading = net::load_http_library_in_background();
  if (profile.workspace_tools) {
    indexes.emplace(repo::build_workspace_indexes(root, in.host.repo, gate));
  }
  // Only the symbols are moved out here; the chunks, the scan report and the graph stay in
  // `indexes` for the steps below. Without workspace tools there is no combined index, so a symbol
  // index is built alone.
  repo::SymbolIndex symbols = indexes ? std::move(indexes->symbols)
                                      : repo::build_symbol_index(root, in.host.repo);
  agent::Constitution constitution = agent::load_constitution(root);

  // The engine's name is the label only when the profile gives none, as for a command-line
  // session.
  mission::Tracer tracer =
      mission::Tracer(root, profile.trace_label.empty() ? engine_label
                                                        : std::string(profile.trace_label))
          .with_file(in.trace_path);
  tracer.echo = in.echo_trace;
  if (profile.session_options) tracer.log_exchanges = in.run.collect_exchanges;

  tools::ToolRegistry registry;
  if (profile.workspace_tools) {
    auto chunks = std::make_shared<const repo::ChunkIndex>(std::move(indexes->chunks));
    chunk_count = chunks->chunks().size();
    registry = tools::registry_with_search_code(chunks);
    if (in.host.mcp) mcp_lines = in.host.mcp(registry, root, in.run.mcp_config);
    if (in.run.delegate) {
      ChildAgentSetup setup{.config = clone_config(in.config),
                            .root = root,
                            .trace_path = in.trace_path,
                            .engines = in.host.engines,
                            .repo = in.host.repo};
      // Copied before `setup` is moved into the factory, so the caller and the child factory share
      // the same handles.
      children = setup.parent;
      registry.add_tool(
          tools::delegate_tool_new(child_agent_factory(std::move(setup)), in.run.max_steps));
    }
  } else {
    registry = tools::child_registry(child->role);
  }

  std::unique_ptr<repo::RelevanceGate> relevance;
  if (gate) {
    // A profile that turns the gate on must also have workspace tools, because `indexes` is filled
    // only for those; kChildProfile turns both off.
    scan = indexes->scan;
    relevance = std::make_unique<repo::RelevanceGate>(std::move(indexes->graph), 0.5);
    // The first request that scores a task waits for it; one before that,
    // such as a task's plan, goes out while it is built.
    relevance->prepare_in_background();
  }

  std::optional<tools::ToolContext> tool_context;
  if (child != nullptr) {
    // A child starts from the context in its request, so the preview flag, host and confinement
    // are not set again from the inputs.
    tool_context.emplace(child->context);
  } else {
    tool_context.emplace(root);
    // For a command-line session only --dry-run counts, and `in.preview` is ignored; for other
    // workspace profiles it is the reverse.
    tool_context->preview = profile.session_options ? in.run.dry_run : in.preview;
    tool_context->host = in.host.repo;
    tool_context->confinement = in.host.confinement;
    // A declarations file named on the command line that lies in the
    // workspace names the programs the next session starts, as
    // ".vireton/mcp.json" does: the agent may not write it either.
    if (in.run.mcp_config) {
      // A declarations file outside the workspace gives no name here and adds no protection.
      if (std::optional<std::string> name =
              tools::protected_name_within(tool_context->root, *in.run.mcp_config)) {
        registry.add_guard(
            std::make_shared<tools::ProtectPathsGuard>(std::vector<std::string>{*name}));
        // The name is recorded in the context as well as in the guard. It is moved last because
        // the guard takes its own copy first.
        tool_context->protected_names.push_back(std::move(*name));
      }
    }
  }

  tools::SandboxPolicy verifier_policy = tools::verifier_sandbox_policy();
  // Without a seed the verifier policy keeps the cache setting it came with.
  if (!in.host.python_cache_seed.empty()) {
    verifier_policy.session_python_caches =
        std::make_shared<tools::SessionPythonCaches>(in.host.python_cache_seed);
  }
  tools::Vurori ladder =
      tools::make_vurori(root, std::move(verifier_policy), /*census_enabled=*/true);
  ladder.env = in.host.repo.env;
  // A child works under its parent's confinement, which its context carries.
  ladder.sandbox_policy.confinement = tool_context->confinement;
  // Confinement and survivors must be read while `tool_context` still holds its value, since it is
  // moved into the executor's parts next.
  ladder.sandbox_policy.survivors = tool_context->survivors;

  // The moved locals must not be read after this call. A child's step ceiling sets the limits only
  // when the profile asks for it and a request is present, and the judge needs both the profile's
  // consent and no --no-judge.
  agent::Zorid executor = agent::executor_new(agent::ExecutorParts{
      .engine = std::move(engine),
      .tools = std::move(registry),
      .tool_context = std::move(*tool_context),
      .vurori = agent::VuroriState{.ladder = std::move(ladder),
                                   .baseline_enabled = profile.baselines},
      .symbols = std::move(symbols),
      .constitution = std::move(constitution),
      .limits = profile.child_budget && child != nullptr ? child_step_limits(child->step_ceiling)
                                                         : run_step_limits(in.run),
      .tracer = std::move(tracer),
      .max_tokens = in.config.max_tokens,
      .judge = profile.judge && !in.run.no_judge});
  executor.settings.assigned_tokens = in.config.context_window;
  executor.settings.compact_at_tokens = in.config.compact_at;
  // The same quota object that wraps the engine, or null when the run has none.
  executor.quota = in.quota;
  // The role's instructions replace whatever opening prompt the executor was built with.
  if (child != nullptr) executor.system_prompt = child->role.instructions;
  // `relevance` is null when the gate is off, and the executor then stays as it was built.
  if (relevance) executor = agent::with_relevance_gate(std::move(executor), std::move(relevance));
  if (profile.session_options && in.run.no_memory) executor.settings.memory = false;
  // The switch and the threshold are changed together, so neither one still asks for compaction.
  // An editor session or a child ignores the option.
  if (profile.session_options && in.run.no_compaction) {
    executor.settings.compaction_enabled = false;
    executor.compact_threshold = agent::kNoCompaction;
  }
  // Parts that were not built stay empty: a child reports 0 chunks, no scan, no MCP lines and no
  // handles.
  return BuiltExecutor{.executor = std::move(executor),
                       .chunks = chunk_count,
                       .scan = std::move(scan),
                       .mcp_lines = std::move(mcp_lines),
                       .children = std::move(children)};
}

}  // namespace vireton::app
