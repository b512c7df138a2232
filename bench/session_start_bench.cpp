// Starting a command-line session on a large tree: the symbol index, the
// chunk index and the repository graph that session building makes before
// the first engine turn, each alone and all three together (build_session
// with a replayed engine), with the peak resident memory of a fresh process
// doing the whole start and its minor page faults, which unlike its CPU
// time do not depend on how busy the machine is.
//
// The one-by-one builders run beside the parallel ones, and a single-threaded
// ripgrep pass over the whole tree (rg -j1 -c '^func ') beside each start,
// so that ratios come from one run on however busy a machine. CPU time counts
// every thread of the process.
//
// Tree: VIRETON_BENCH_TREE, else Debian's Go 1.19 sources (golang-1.19-src).

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "memory.h"
#include "self_again.h"
#include "started.h"
#include "trees.h"
#include "vireton/app/run_options.h"
#include "vireton/app/session.h"
#include "vireton/base/memory.h"
#include "vireton/engine/budget.h"
#include "vireton/engine/conversation.h"
#include "vireton/repo/dededa/language_set.h"
#include "vireton/repo/dededa/symbol_index.h"
#include "vireton/repo/revivozar/chunk_index.h"
#include "vireton/repo/rovav/excerpts.h"
#include "vireton/repo/rovav/gate.h"
#include "vireton/repo/rovav/graph.h"
#include "vireton/repo/rovav/scan.h"
#include "vireton/repo/workspace_indexes.h"

namespace {

namespace fs = std::filesystem;
using namespace vireton;

// What main hands the builds: set in main below, as the program sets it.
MemoryPolicy program_memory;

// The repository host the program hands a build: no environment, its
// memory policy.
repo::Host program_host() {
  repo::Host host;
  host.memory = program_memory;
  return host;
}

fs::path tree() { return bench::go_tree(); }

std::optional<fs::path>& scratch_made() {
  static std::optional<fs::path> made;
  return made;
}

// A scratch folder with a one-reply replay trace; the tree itself is not
// written to (the trace goes here too).
const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("vireton-session-bench-{}", ::getpid());
    fs::create_directories(d);
    scratch_made() = d;
    std::ofstream(d / "replay.jsonl")
        << R"({"event":"exchange","response":)"
        << engine::write_response(engine::Response::from_text("done")) << "}\n";
    return d;
  }();
  return dir;
}

void remove_scratch() {
  std::error_code ignored;
  if (scratch_made()) fs::remove_all(*scratch_made(), ignored);
}

app::Session start_session() {
  app::Config config;
  config.workspace = tree();
  app::LoopArgs run;
  run.replay_responses = scratch() / "replay.jsonl";
  run.trace = scratch() / "trace.jsonl";
  app::SessionHost host;
  host.repo = program_host();
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  host.banner = devnull;
  return app::build_session(config, run, false,
                            engine::EngineQuota::create(std::nullopt, std::nullopt, 1), host);
}

bool have_tree(benchmark::State& state) {
  if (fs::is_directory(tree())) return true;
  state.SkipWithError("no tree: install golang-1.19-src or set VIRETON_BENCH_TREE");
  return false;
}

using bench::TimedRun;

// A ripgrep pass over the tree; no match (exit 1) still counts.
std::optional<TimedRun> ripgrep_pass() {
  auto run = bench::time_program({"rg", "-j1", "-c", "^func ", tree().string()});
  if (run && run->exit_code == 127) return std::nullopt;
  return run;
}

double process_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

void BM_SymbolIndexPlain(benchmark::State& state) {
  if (!have_tree(state)) return;
  for (auto _ : state) {
    const repo::SymbolIndex index = repo::build_symbol_index_sequential(tree());
    state.counters["symbols"] = static_cast<double>(index.symbol_count());
  }
}

void BM_ChunkIndexPlain(benchmark::State& state) {
  if (!have_tree(state)) return;
  const repo::SymbolIndex symbols = repo::build_symbol_index(tree());
  for (auto _ : state) {
    const repo::ChunkIndex chunks = repo::build_chunk_index_sequential(tree(), symbols.languages());
    state.counters["chunks"] = static_cast<double>(chunks.chunks().size());
  }
}

void BM_RepositoryGraphPlain(benchmark::State& state) {
  if (!have_tree(state)) return;
  for (auto _ : state) {
    repo::RepoGraph graph(tree(), repo::boxed_language_set(tree()));
    const repo::ScanReport report = repo::scan_repository_sequential(graph);
    state.counters["parsed"] = static_cast<double>(report.parsed);
  }
}

// The three builders as session building ran them one after another,
// against the one pass it runs now, each beside a ripgrep pass. What was
// built is freed outside the timing: a session builds it once and keeps it.
void BM_StartIndexes(benchmark::State& state, bool plain) {
  if (!have_tree(state)) return;
  double ours_wall = 0, ours_cpu = 0, rg_wall = 0, rg_cpu = 0;
  for (auto _ : state) {
    const std::optional<TimedRun> rg = ripgrep_pass();
    if (!rg) {
      state.SkipWithError("rg did not run");
      return;
    }
    rg_wall += rg->wall;
    rg_cpu += rg->cpu;
    const double cpu_before = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const auto stop = [&] {
      ours_wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      ours_cpu += process_cpu_seconds() - cpu_before;
    };
    if (plain) {
      const repo::SymbolIndex symbols = repo::build_symbol_index_sequential(tree());
      const repo::ChunkIndex chunks =
          repo::build_chunk_index_sequential(tree(), symbols.languages());
      repo::RepoGraph graph(tree(), repo::boxed_language_set(tree()));
      benchmark::DoNotOptimize(repo::scan_repository_sequential(graph));
      stop();
    } else {
      const repo::WorkspaceIndexes built = repo::build_workspace_indexes(tree(), program_host(), true);
      benchmark::DoNotOptimize(built.chunks.chunks().data());
      stop();
    }
  }
  state.counters["rg_s"] = rg_wall / static_cast<double>(state.iterations());
  state.counters["wall_vs_rg"] = ours_wall / rg_wall;
  state.counters["cpu_vs_rg"] = ours_cpu / rg_cpu;
}

void BM_SymbolIndex(benchmark::State& state) {
  if (!have_tree(state)) return;
  for (auto _ : state) {
    const repo::SymbolIndex index = repo::build_symbol_index(tree());
    state.counters["files"] = static_cast<double>(index.file_count());
    state.counters["symbols"] = static_cast<double>(index.symbol_count());
  }
}

void BM_ChunkIndex(benchmark::State& state) {
  if (!have_tree(state)) return;
  const repo::SymbolIndex symbols = repo::build_symbol_index(tree());
  for (auto _ : state) {
    const repo::ChunkIndex chunks = repo::build_chunk_index(tree(), symbols.languages());
    state.counters["chunks"] = static_cast<double>(chunks.chunks().size());
  }
}

void BM_RepositoryGraph(benchmark::State& state) {
  if (!have_tree(state)) return;
  for (auto _ : state) {
    repo::RepoGraph graph(tree(), repo::boxed_language_set(tree()));
    const repo::ScanReport report = repo::scan_repository(graph);
    state.counters["parsed"] = static_cast<double>(report.parsed);
  }
}

// The graph's statistics made again from its records, as a scan makes them
// at its end; the records stay as they are.
void BM_GraphStats(benchmark::State& state) {
  if (!have_tree(state)) return;
  repo::RepoGraph graph(tree(), repo::boxed_language_set(tree()));
  (void)repo::scan_repository(graph);
  if (graph.files().empty()) {
    state.SkipWithError("the tree has no file the graph takes");
    return;
  }
  const repo::RepoFile first = graph.files().begin()->second;
  for (auto _ : state) {
    state.PauseTiming();
    graph.put_file(first);  // drops the statistics
    state.ResumeTiming();
    benchmark::DoNotOptimize(graph.stats());
  }
}

// A fresh process that starts one session: this program run again in the
// "session-start" role. A fork of this one would begin with all it already
// holds. Its CPU time counts loading the program and every thread, the
// gate's preparation too, but not the session's teardown, which the child
// skips.
struct FreshStart {
  double cpu = 0;
  double wall = 0;       // from its spawn to where the first request would go
  double peak_mib = -1;  // its VmHWM
  long minor_faults = 0;
  bool ok = false;
};

FreshStart fresh_start() {
  const std::optional<bench::SelfRun> run = bench::run_self_again("session-start");
  long peak_kb = 0;
  double wall = 0;
  if (!run || std::sscanf(run->out.c_str(), "%ld %lf", &peak_kb, &wall) != 2) return {};
  return FreshStart{run->cpu, wall, static_cast<double>(peak_kb) / 1024.0, run->minor_faults, true};
}

// Each start beside a ripgrep pass, run while the timing is paused; then
// as many starts in fresh processes, each beside a ripgrep pass too.
void BM_SessionStart(benchmark::State& state) {
  if (!have_tree(state)) return;
  double ours_wall = 0, ours_cpu = 0, rg_wall = 0, rg_cpu = 0;
  for (auto _ : state) {
    const double cpu_before = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<app::Session> session(new app::Session(start_session()));
    benchmark::DoNotOptimize(session->trace_path);
    ours_wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bench::wait_for_gate(*session);
    ours_cpu += process_cpu_seconds() - cpu_before;
    // A session is built once and lives to the end: its teardown is not
    // part of starting.
    state.PauseTiming();
    session.reset();
    const std::optional<TimedRun> rg = ripgrep_pass();
    state.ResumeTiming();
    if (!rg) {
      state.SkipWithError("rg did not run");
      return;
    }
    rg_wall += rg->wall;
    rg_cpu += rg->cpu;
  }
  state.counters["rg_s"] = rg_wall / static_cast<double>(state.iterations());
  state.counters["rg_cpu_s"] = rg_cpu / static_cast<double>(state.iterations());
  state.counters["wall_vs_rg"] = ours_wall / rg_wall;
  state.counters["cpu_vs_rg"] = ours_cpu / rg_cpu;
  double fresh_cpu = 0, fresh_wall = 0, fresh_rg_cpu = 0, fresh_rg_wall = 0, peak = -1;
  double fresh_faults = 0;
  for (std::int64_t i = 0; i < state.iterations(); ++i) {
    const FreshStart fresh = fresh_start();
    const std::optional<TimedRun> rg = ripgrep_pass();
    if (!fresh.ok || !rg) {
      state.SkipWithError("the fresh start or rg did not run");
      return;
    }
    fresh_cpu += fresh.cpu;
    fresh_wall += fresh.wall;
    fresh_faults += static_cast<double>(fresh.minor_faults);
    fresh_rg_cpu += rg->cpu;
    fresh_rg_wall += rg->wall;
    peak = std::max(peak, fresh.peak_mib);
  }
  state.counters["fresh_cpu_s"] = fresh_cpu / static_cast<double>(state.iterations());
  state.counters["fresh_minflt"] = fresh_faults / static_cast<double>(state.iterations());
  state.counters["fresh_cpu_vs_rg"] = fresh_cpu / fresh_rg_cpu;
  state.counters["fresh_wall_vs_rg"] = fresh_wall / fresh_rg_wall;
  state.counters["peak_MiB"] = peak;
}

// The first request a fresh session's gate answers, as the executor asks
// it: the verdict, then the context excerpts when it asks for them. What
// the graph and the gate would build on first need lands here, in a turn.
void BM_FirstRequest(benchmark::State& state) {
  if (!have_tree(state)) return;
  double first = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<repo::WorkspaceIndexes> built(repo::build_workspace_indexes(tree(), program_host(), true));
    // As session building leaves the gate.
    const repo::RelevanceGate gate(built->graph, 0.5);
    gate.prepare();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const std::string request = "Fix the crash in the HTTP request header parser";
    benchmark::DoNotOptimize(repo::context_for_request(gate, request, 6000, 1));
    first += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    built.reset();
    state.ResumeTiming();
  }
  state.counters["first_ms"] = first / static_cast<double>(state.iterations());
}

BENCHMARK(BM_SymbolIndex)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(2);
BENCHMARK(BM_ChunkIndex)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(2);
BENCHMARK(BM_RepositoryGraph)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(2);
BENCHMARK(BM_GraphStats)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SessionStart)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(5);
BENCHMARK(BM_FirstRequest)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SymbolIndexPlain)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(2);
BENCHMARK(BM_ChunkIndexPlain)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(2);
BENCHMARK(BM_RepositoryGraphPlain)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_StartIndexes, plain, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_StartIndexes, one_pass, false)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // The memory policy the program adopts at its entry.
  program_memory = vireton::adopt_index_memory_policy();
  if (const char* role = std::getenv(bench::kRoleVariable); role != nullptr) {
    if (std::string(role) != "session-start") {
      std::fprintf(stderr, "unknown measuring role %s\n", role);
      return 2;
    }
    const auto began = std::chrono::steady_clock::now();
    const app::Session session = start_session();
    const double wall = bench::seconds_since_spawn(began);
    bench::wait_for_gate(session);
    std::printf("%ld %f\n", bench::status_kb("VmHWM:"), wall);
    std::fflush(stdout);
    remove_scratch();
    // The session's teardown is not part of starting.
    std::_Exit(0);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  remove_scratch();
  return 0;
}
