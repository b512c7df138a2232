#include "vireton/app/session.h"

#include <unistd.h>

#include <fmt/format.h>

#include "vireton/agent/constitution.h"
#include "vireton/app/chat.h"
#include "vireton/app/factories.h"
#include "vireton/app/workspace.h"
#include "vireton/base/error.h"
#include "vireton/base/fs.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/utf8.h"
#include "vireton/engine/mock.h"
#include "vireton/mission/tracer.h"
#include "vireton/repo/dededa/language_set.h"
#include "vireton/repo/dededa/symbol_index.h"
#include "vireton/repo/revivozar/chunk_index.h"
#include "vireton/repo/rovav/gate.h"
#include "vireton/repo/rovav/graph.h"
#include "vireton/repo/rovav/scan.h"
#include "vireton/repo/workspace_indexes.h"
#include "vireton/tools/default_registry.h"
#include "vireton/tools/delegate_tool.h"
#include "vireton/tools/vurori/records.h"

namespace vireton::app {

namespace {

// A replay trace is read whole; collected exchanges grow large.
constexpr std::size_t kMaxReplayBytes = std::size_t{1} << 30;

std::string banner_line(std::string_view label, std::string_view value) {
  return fmt::format("{:<13}{}\n", label, value);
}

}  // namespace

std::string display_path(const std::filesystem::path& path) {
  return utf8::escape_controls(path.native());
}

std::vector<engine::Response> load_replay_responses(const std::filesystem::path& path) {
  const std::string shown = display_path(path);
  std::string text;
  try {
    text = fs::read_whole_file(path, kMaxReplayBytes);
    if (!utf8::is_valid(text)) throw Error("stream did not contain valid UTF-8");
  } catch (...) {
    throw std::move(current_error()).context(fmt::format("reading replay trace {}", shown));
  }
  std::vector<engine::Response> responses;
  std::size_t start = 0;
  std::uint64_t number = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    ++number;
    if (utf8::is_blank(line)) continue;
    json::Value value;
    try {
      value = json::parse(line);
    } catch (...) {
      throw std::move(current_error())
          .context(fmt::format("decoding replay trace {} line {}", shown, number));
    }
    const json::Value* event = value.find("event");
    if (event == nullptr || !event->is_string()) continue;
    if (event->as_string() != "exchange" && event->as_string() != "exchange_delta") continue;
    const json::Value* response = value.find("response");
    if (response == nullptr) {
      throw Error::format("replay exchange has no response at line {}", number);
    }
    try {
      responses.push_back(engine::read_response(*response));
    } catch (...) {
      throw std::move(current_error())
          .context(fmt::format("decoding replay response at line {}", number));
    }
  }
  if (responses.empty()) throw Error::format("replay trace {} contains no exchanges", shown);
  return responses;
}

std::string render_start_banner(const BannerFacts& f) {
  std::string out;
  out += banner_line("engine", f.engine);
  out += banner_line("workspace", f.workspace);
  out += banner_line("constitution", f.constitution);
  out += banner_line("symbols", fmt::format("{} across {} files", f.symbols, f.symbol_files));
  out += banner_line("retrieval", fmt::format("{} chunks indexed", f.chunks));
  out += banner_line("context", f.context ? *f.context : "off (--no-context)");
  for (const std::string& line : f.mcp) out += banner_line("mcp", line);
  out += banner_line("budget", fmt::format("{} target / {} max", f.target_steps, f.max_steps));
  if (f.dry_run) out += banner_line("mode", "DRY RUN — nothing is written to disk");
  out += banner_line("trace", f.trace);
  out += "\n";
  if (f.no_memory) out += banner_line("memory", "off (--no-memory)");
  if (f.no_compaction) out += banner_line("compaction", "off (--no-compaction)");
  return out;
}

Session build_session(const Config& config, const LoopArgs& run, bool echo_trace,
                      std::shared_ptr<engine::EngineQuota> quota, const SessionHost& host) {
  const std::filesystem::path root = resolve_workspace_root(config);

  engine::EnginePtr inner;
  if (run.replay_responses) {
    inner = engine::MockEngine::replay(display_path(*run.replay_responses),
                                       load_replay_responses(*run.replay_responses));
  } else {
    inner = engine::build_resilient_engine(engine_settings(config), host.engines);
  }
  engine::EnginePtr engine =
      quota ? std::make_shared<engine::BudgetedEngine>(inner, quota) : inner;
  const std::string label(engine->name());

  // The symbol index, the chunk index and the graph from one walk and one
  // read of each file.
  repo::WorkspaceIndexes indexes = repo::build_workspace_indexes(root, host.repo, !run.no_context);
  repo::SymbolIndex symbols = std::move(indexes.symbols);
  agent::Constitution constitution = agent::load_constitution(root);
  auto chunks = std::make_shared<const repo::ChunkIndex>(std::move(indexes.chunks));

  const std::filesystem::path trace_path =
      run.trace ? *run.trace : mission::default_trace_path(root);
  mission::Tracer tracer = mission::Tracer(root, label).with_file(trace_path);
  tracer.echo = echo_trace;
  tracer.log_exchanges = run.collect_exchanges;

  tools::ToolRegistry registry = tools::registry_with_search_code(chunks);
  std::vector<std::string> mcp_lines;
  if (host.mcp) mcp_lines = host.mcp(registry, root, run.mcp_config);

  std::shared_ptr<ParentHandles> parent;
  if (run.delegate) {
    ChildAgentSetup setup{.config = clone_config(config),
                          .root = root,
                          .trace_path = trace_path,
                          .engines = host.engines,
                          .repo = host.repo};
    parent = setup.parent;
    registry.add_tool(tools::delegate_tool_new(child_agent_factory(std::move(setup)),
                                               run.max_steps));
  }

  std::unique_ptr<repo::RelevanceGate> gate;
  std::optional<std::string> context_line;
  if (!run.no_context) {
    context_line = repo::to_string(indexes.scan);
    gate = std::make_unique<repo::RelevanceGate>(std::move(indexes.graph), 0.5);
    gate->prepare();
  }

  const BannerFacts facts{.engine = label,
                          .workspace = display_path(root),
                          .constitution = constitution.source,
                          .symbols = symbols.symbol_count(),
                          .symbol_files = symbols.file_count(),
                          .chunks = chunks->chunks().size(),
                          .context = context_line,
                          .mcp = mcp_lines,
                          .target_steps = run.target_steps,
                          .max_steps = run.max_steps,
                          .dry_run = run.dry_run,
                          .trace = display_path(trace_path),
                          .no_memory = run.no_memory,
                          .no_compaction = run.no_compaction};
  // The banner is a courtesy: a closed standard error must not stop the run.
  const std::string banner = render_start_banner(facts);
  std::fwrite(banner.data(), 1, banner.size(), host.banner);
  std::fflush(host.banner);

  tools::ToolContext tool_context(root);
  tool_context.preview = run.dry_run;
  tool_context.host = host.repo;

  tools::Vurori ladder =
      tools::make_vurori(root, tools::verifier_sandbox_policy(), /*census_enabled=*/true);
  ladder.env = host.repo.env;

  agent::Zorid executor = agent::executor_new(agent::ExecutorParts{
      .engine = engine,
      .tools = std::move(registry),
      .tool_context = std::move(tool_context),
      .vurori = agent::VuroriState{.ladder = std::move(ladder), .baseline_enabled = true},
      .symbols = std::move(symbols),
      .constitution = std::move(constitution),
      .limits = {.max_steps = run.max_steps,
                 .target_steps = std::min(run.target_steps, run.max_steps),
                 .stuck_after = 2},
      .tracer = std::move(tracer),
      .max_tokens = config.max_tokens,
      .judge = !run.no_judge});
  executor.settings.assigned_tokens = config.context_window;
  executor.settings.compact_at_tokens = config.compact_at;
  executor.quota = quota;
  if (gate) executor = agent::with_relevance_gate(std::move(executor), std::move(gate));
  if (run.no_memory) executor.settings.memory = false;
  if (run.no_compaction) {
    executor.settings.compaction_enabled = false;
    executor.compact_threshold = agent::kNoCompaction;
  }
  if (parent) {
    parent->cancel = executor.cancel;
    parent->approver = executor.approver;
    parent->quota = quota;
  }
  return Session{.executor = std::move(executor), .trace_path = trace_path, .children = parent};
}

void install_approver(Session& session, std::shared_ptr<agent::ToolApprover> approver) {
  session.executor.approver = approver;
  if (session.children) session.children->approver = std::move(approver);
}

}  // namespace vireton::app
