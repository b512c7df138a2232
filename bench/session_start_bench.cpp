// Starting a command-line session on a large tree: the symbol index, the
// chunk index and the repository graph that session building makes before
// the first engine turn, each alone and all three together (build_session
// with a replayed engine), with the peak resident memory of a fresh process
// doing the whole start.
//
// Tree: VIRETON_BENCH_TREE, else Debian's Go 1.19 sources (golang-1.19-src).

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "vireton/app/session.h"
#include "vireton/engine/conversation.h"
#include "vireton/repo/dededa/language_set.h"
#include "vireton/repo/dededa/symbol_index.h"
#include "vireton/repo/revivozar/chunk_index.h"
#include "vireton/repo/rovav/graph.h"
#include "vireton/repo/rovav/scan.h"

namespace {

namespace fs = std::filesystem;
using namespace vireton;

fs::path tree() {
  if (const char* given = std::getenv("VIRETON_BENCH_TREE")) return given;
  return "/usr/share/go-1.19/src";
}

// A scratch folder with a one-reply replay trace; the tree itself is not
// written to (the trace goes here too).
const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("vireton-session-bench-{}", ::getpid());
    fs::create_directories(d);
    std::ofstream(d / "replay.jsonl")
        << R"({"event":"exchange","response":)"
        << engine::write_response(engine::Response::from_text("done")) << "}\n";
    return d;
  }();
  return dir;
}

app::Session start_session() {
  app::Config config;
  config.workspace = tree();
  app::LoopArgs run;
  run.replay_responses = scratch() / "replay.jsonl";
  run.trace = scratch() / "trace.jsonl";
  app::SessionHost host;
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

// The peak resident set (VmHWM) of a fresh process that starts one session.
double peak_mib_of_fresh_start() {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    { const app::Session session = start_session(); }
    std::ifstream status("/proc/self/status");
    std::string line;
    long kib = -1;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) kib = std::strtol(line.c_str() + 6, nullptr, 10);
    }
    (void)!::write(pipe_fds[1], &kib, sizeof kib);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  long kib = -1;
  (void)!::read(pipe_fds[0], &kib, sizeof kib);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<double>(kib) / 1024.0;
}

void BM_SessionStart(benchmark::State& state) {
  if (!have_tree(state)) return;
  for (auto _ : state) {
    const app::Session session = start_session();
    benchmark::DoNotOptimize(session.trace_path);
  }
  state.counters["peak_MiB"] = peak_mib_of_fresh_start();
}

BENCHMARK(BM_SymbolIndex)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ChunkIndex)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RepositoryGraph)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SessionStart)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
