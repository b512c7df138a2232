// The harness's own work per agent step, without the engine: the context
// budget, the size estimate, compaction when nothing needs it, the system
// prompt with a 10k-symbol index and the copy of a 200-message, 2 MB
// conversation into the request; and the worst compaction of a 5 MB
// conversation (both passes run their 64 replacements). Goal: under 10 ms
// per step.
//
// The request's copy of the conversation is cheap while the allocator keeps
// its pages; where glibc hands a freed heap top back to the system, each
// copy faults its pages in again, which in some virtual machines costs
// several milliseconds per step (compare with MALLOC_TRIM_THRESHOLD_ set
// high). The per-phase counters show where a step's time goes.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/agent/compaction.h"
#include "vireton/agent/context_budget.h"
#include "vireton/agent/system_prompt.h"
#include "vireton/agent/zorid.h"
#include "vireton/engine/conversation.h"
#include "vireton/tools/default_registry.h"

namespace {

namespace fs = std::filesystem;
using vireton::engine::Content;
using vireton::engine::Message;
using vireton::engine::Role;

// 200 files of 50 functions each.
vireton::repo::SymbolIndex symbol_index(const fs::path& root) {
  vireton::repo::SymbolIndex index(root);
  for (int f = 0; f < 200; ++f) {
    std::string text;
    for (int i = 0; i < 50; ++i) {
      text += fmt::format("pub fn handler_{}_{}(request: &Request, limit: usize) -> Result<()> {{}}\n",
                          f, i);
    }
    index.reindex_file(fmt::format("src/module_{}/handlers.rs", f), text);
  }
  return index;
}

// `count` messages of about `total / count` bytes each: user texts, tool
// calls carrying a file's text, tool results and assistant prose, in turn,
// with some non-ASCII text so that cuts meet multi-byte characters.
std::vector<Message> conversation(std::size_t count, std::size_t total) {
  const std::size_t each = total / count;
  std::string body;
  while (body.size() < each) body += "let résumé = parse(input)?; // €\n";
  body.resize(each);
  std::vector<Message> out;
  out.push_back({Role::user, {Content::Text{"Task: make the parser strict\n\nPlan:\n1. Read\n2. Fix"}}});
  for (std::size_t i = 1; i < count; ++i) {
    switch (i % 4) {
      case 0: out.push_back({Role::user, {Content::Text{body}}}); break;
      case 1:
        out.push_back({Role::assistant,
                       {Content::ToolUse{fmt::format("call_{}", i), "write_file",
                                         {{"path", "src/lib.rs"}, {"content", body}}}}});
        break;
      case 2:
        out.push_back({Role::user, {Content::ToolResult{fmt::format("call_{}", i - 1), body, false}}});
        break;
      default: out.push_back({Role::assistant, {Content::Text{body}}}); break;
    }
  }
  return out;
}

struct Workspace {
  Workspace() : root(fs::temp_directory_path() / fmt::format("vireton-agent-bench-{}", getpid())) {
    fs::create_directories(root);
  }
  ~Workspace() { fs::remove_all(root); }
  fs::path root;
};

vireton::agent::Zorid executor(const fs::path& root, std::vector<Message> messages) {
  auto z = vireton::agent::executor_new(vireton::agent::ExecutorParts{
      .engine = nullptr,
      .tools = vireton::tools::default_registry(),
      .tool_context = vireton::tools::ToolContext(root),
      .vurori = {vireton::tools::make_vurori(root, vireton::tools::verifier_sandbox_policy(), true),
                 true},
      .symbols = symbol_index(root),
      .constitution = vireton::agent::load_constitution(root),
      .limits = {},
      .tracer = vireton::mission::Tracer(root, "bench"),
  });
  z.messages = std::move(messages);
  return z;
}

// One step's harness work on a conversation that fits its budget.
void BM_StepOverhead(benchmark::State& state) {
  Workspace ws;
  auto z = executor(ws.root, conversation(200, 2'000'000));
  // A window the conversation fits: compaction only measures.
  z.settings.assigned_tokens = 4'000'000;
  z.compact_threshold = 2'000'000;
  using Clock = std::chrono::steady_clock;
  std::chrono::nanoseconds phase[4]{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto budget = vireton::agent::apply_context_budget(z.settings, 4'000'000, z.compact_threshold);
    const auto estimated = vireton::agent::estimate_tokens(z.messages);
    const auto t1 = Clock::now();
    const auto elided = vireton::agent::compact_context(z);
    const auto t2 = Clock::now();
    vireton::engine::EngineRequest request;
    request.system = vireton::agent::compose_system_prompt(z.constitution, z.system_prompt, &z.symbols);
    const auto t3 = Clock::now();
    request.messages = z.messages;
    for (const auto& tool : z.tools.tools()) request.tools.push_back(tool->definition());
    request.max_tokens = budget.completion;
    const auto t4 = Clock::now();
    phase[0] += t1 - t0;
    phase[1] += t2 - t1;
    phase[2] += t3 - t2;
    phase[3] += t4 - t3;
    benchmark::DoNotOptimize(estimated);
    benchmark::DoNotOptimize(elided);
    benchmark::DoNotOptimize(request);
  }
  const auto ms = [&](std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["budget_ms"] = ms(phase[0]);
  state.counters["compact_ms"] = ms(phase[1]);
  state.counters["prompt_ms"] = ms(phase[2]);
  state.counters["request_ms"] = ms(phase[3]);
  state.counters["symbols"] = static_cast<double>(z.symbols.symbol_count());
  state.counters["tokens"] = static_cast<double>(vireton::agent::estimate_tokens(z.messages));
}
BENCHMARK(BM_StepOverhead)->Unit(benchmark::kMillisecond);

void BM_ComposeSystemPrompt(benchmark::State& state) {
  Workspace ws;
  const auto index = symbol_index(ws.root);
  const auto constitution = vireton::agent::load_constitution(ws.root);
  std::size_t size = 0;
  for (auto _ : state) {
    auto text = vireton::agent::compose_system_prompt(constitution,
                                                      vireton::agent::kZoridSystemPrompt, &index);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_ComposeSystemPrompt)->Unit(benchmark::kMillisecond);

void BM_EstimateTokens5MB(benchmark::State& state) {
  const auto conv = conversation(200, 5'000'000);
  for (auto _ : state) benchmark::DoNotOptimize(vireton::agent::estimate_tokens(conv));
}
BENCHMARK(BM_EstimateTokens5MB)->Unit(benchmark::kMillisecond);

// Both passes, each stopped by its 64 replacements: the threshold is never
// met. The copy of the conversation is made outside the timing.
void BM_WorstCompaction5MB(benchmark::State& state) {
  Workspace ws;
  auto z = executor(ws.root, {});
  const auto conv = conversation(200, 5'000'000);
  for (auto _ : state) {
    state.PauseTiming();
    z.messages = conv;
    z.compact_threshold = 1;
    state.ResumeTiming();
    const auto elided = vireton::agent::compact_context(z);
    benchmark::DoNotOptimize(elided);
  }
}
BENCHMARK(BM_WorstCompaction5MB)->Unit(benchmark::kMillisecond);

}  // namespace

