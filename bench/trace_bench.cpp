// The trace writer's cost per small event (line building alone, and with
// the open-append-close of the file), and the episodes memory's load and
// recall over logs of 10k and 100k lines (recall should stay under 10 ms at
// 10k).

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vireton/mission/episode.h"
#include "vireton/mission/episode_recall.h"
#include "vireton/mission/trace_event.h"
#include "vireton/mission/tracer.h"

namespace fsys = std::filesystem;
namespace mission = vireton::mission;

namespace {

// A scratch folder removed at exit.
struct BenchDir {
  // The process id keeps two runs at the same time out of each other's folder.
  fsys::path path =
      fsys::temp_directory_path() / fmt::format("vireton-trace-bench-{}", ::getpid());
  BenchDir() { fsys::create_directories(path); }
  ~BenchDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fsys::remove_all(path, ec);
  }
};

// The folder is made on first use and removed when statics are destroyed, so the files in it
// outlast any single benchmark.
const fsys::path& bench_dir() {
  static const BenchDir dir;
  return dir.path;
}

// Both trace benchmarks use this same event, so their difference shows what writing to the file
// adds.
const mission::TraceEvent kSmall =
    mission::TraceEvent::ToolCall{7, "read_file", {{"path", "src/lib.rs"}}, "fn main() {}", false, {}};

void BM_TraceLineBuild(benchmark::State& state) {
  // The clock is read once, outside the loop, to keep its cost out of the line building.
  const auto at = std::chrono::system_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(mission::trace_line(kSmall, "4242-1709283907250000000", at));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceLineBuild);

void BM_TraceEventToFile(benchmark::State& state) {
  const fsys::path file = bench_dir() / "trace.jsonl";
  // Set up once before the loop; only the writes are timed.
  mission::Tracer tracer = mission::Tracer(bench_dir(), "bench").with_file(file);
  for (auto _ : state) mission::write_trace_event(tracer, kSmall);
  state.SetItemsProcessed(state.iterations());
  // The library may call this function several times while it settles on an iteration count;
  // removing the file lets each call start without the earlier lines.
  fsys::remove(file);
}
BENCHMARK(BM_TraceEventToFile);

// A log of `lines` episodes of all kinds over tasks of a few hundred
// distinct texts, written once per size.
const fsys::path& episodes_file(std::size_t lines) {
  // Load and recall share the log of a given size. References to a map's elements survive later
  // insertions, so a returned path stays valid when another size is added.
  static std::map<std::size_t, fsys::path> files;
  auto found = files.find(lines);
  if (found != files.end()) return found->second;
  static const char* const kWords[] = {
      "fix",   "parser", "lexer",  "tests", "cargo", "build",  "error", "module", "trait",
      "async", "tokio",  "serde",  "json",  "field", "struct", "enum",  "match",  "borrow",
      "clone", "lifetime", "panic", "index", "slice", "vector", "string", "config", "cli",
      "flag",  "docs",   "readme", "ci",    "lint",  "clippy", "format", "release", "crate"};
  // The fixed seed and plain remainders give the same tasks and the same draws on every run.
  std::mt19937 rng(42);
  std::vector<std::string> tasks;
  for (int t = 0; t < 300; ++t) {
    std::string task = "Please";
    for (int w = 0; w < 12; ++w) task += fmt::format(" {}", kWords[rng() % std::size(kWords)]);
    // The number t makes the 300 texts distinct even if two draws of twelve words were equal.
    tasks.push_back(task + " in src/lib.rs (issue #" + std::to_string(t) + ")");
  }
  const fsys::path path = bench_dir() / fmt::format("episodes-{}.jsonl", lines);
  std::ofstream out(path, std::ios::binary);
  const auto at = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < lines; ++i) {
    const std::string& task = tasks[rng() % tasks.size()];
    mission::Episode e = mission::Episode::Hypothesis{
        task, fmt::format(R"([["run",{{"cmd":"cargo test -p m{}"}}]])", i % 997),
        "error[E0308]: mismatched types: expected `u32`, found `i64` at src/lib.rs:42", i % 50};
    if (i % 3 == 1) {
      e = mission::Episode::Attempt{fmt::format("attempt-{}", i % 20), std::nullopt, "stuck",
                                    {"src/lib.rs", "src/parser.rs"},
                                    "FAILED at tests (tier 3)", task};
    } else if (i % 3 == 2) {
      e = mission::Episode::Redirect{fmt::format("attempt-{}", i % 20),
                                     {R"(["read_file",{"path":"a"}])"}, "stuck", task};
    }
    out << mission::episode_line(e, at) << '\n';
  }
  // Returns the map's own copy, not the local path. The stream is closed as the function returns,
  // so the caller finds the whole log on disk.
  return files.emplace(lines, path).first->second;
}

void BM_EpisodeLoad(benchmark::State& state) {
  // The log is written here if it does not exist yet, before timing starts.
  const fsys::path& path = episodes_file(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(mission::read_episodes(path));
  // Counted in episodes, not loads: 10 iterations at 10000 lines make 100000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fsys::file_size(path)));
}
BENCHMARK(BM_EpisodeLoad)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_EpisodeRecall(benchmark::State& state) {
  // The log is read into memory once, before the loop, so only the recall is timed.
  const mission::EpisodeLog log{.episodes_path = {},
                                .episodes = mission::read_episodes(
                                    episodes_file(static_cast<std::size_t>(state.range(0))))};
  // Shares words such as parser, lexer and cargo with the generated tasks, so the query overlaps
  // with the log's texts.
  const std::string task = "Fix the parser error in the lexer module so cargo tests pass";
  for (auto _ : state) benchmark::DoNotOptimize(mission::episode_recall_for_task(true, log, task));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EpisodeRecall)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
