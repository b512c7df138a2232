// Session start on generated trees of many small Go files, 25k to 100k of
// them: the CPU and wall time of a whole start per file, the peak memory of
// a fresh process doing it and its minor page faults, the graph's statistics, and the per-request
// relevance gate and ranking (with the context excerpts when the gate asks
// for them), p50 and p99, for requests naming names defined once and names
// defined in thousands of files; and such requests on a tree of 25k Rust
// files whose common definitions span many lines.
//
// The trees are made once under the temporary folder and kept for the next
// run (a marker file says a tree is whole); VIRETON_BENCH_SCALE_DIR puts
// them elsewhere.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "memory.h"
#include "self_again.h"
#include "started.h"
#include "vireton/app/run_options.h"
#include "vireton/app/session.h"
#include "vireton/base/memory.h"
#include "vireton/engine/budget.h"
#include "vireton/engine/conversation.h"
#include "vireton/repo/rovav/excerpts.h"
#include "vireton/repo/rovav/gate.h"
#include "vireton/repo/rovav/ranking.h"
#include "vireton/repo/workspace_indexes.h"

namespace {

namespace stdfs = std::filesystem;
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

stdfs::path scale_dir() {
  if (const char* given = std::getenv("VIRETON_BENCH_SCALE_DIR"); given && *given) return given;
  return stdfs::temp_directory_path();
}

// Words the files share, so that terms recur across files as in real code.
const std::vector<std::string>& shared_words() {
  static const std::vector<std::string> words = {
      "Order",  "Request", "Handler", "Buffer", "Record", "Value",  "Reader", "Writer",
      "Config", "Server",  "Client",  "Cache",  "Token",  "Parse",  "Encode", "Decode",
      "Stream", "Header",  "Status",  "Result", "Engine", "Worker", "Queue",  "Index"};
  return words;
}

// One small Go file, about 400 bytes: two functions and a type, names made
// of shared words and numbers unique to the file.
std::string go_file(std::size_t i) {
  const auto& w = shared_words();
  const std::string& a = w[i % w.size()];
  const std::string& b = w[(i / w.size()) % w.size()];
  const std::string& c = w[(i * 7 + 3) % w.size()];
  return fmt::format(
      "package pkg{0}\n\n"
      "import \"fmt\"\n\n"
      "// {1}{2}{3} handles one {4} of the {5}.\n"
      "func {1}{2}{3}(req *{5}{3}) error {{\n"
      "\tvalue := compute{6}(req.Size, {7})\n"
      "\tfmt.Println(\"{1} {2}\", value)\n"
      "\treturn nil\n"
      "}}\n\n"
      "type {5}{3} struct {{\n"
      "\tName  string\n"
      "\tSize  int\n"
      "\tItems []{4}{8}\n"
      "}}\n\n"
      "func (r *{5}{3}) {4}Count() int {{ return len(r.Items) + {9} }}\n",
      i / 100, a, b, i, c, w[(i + 5) % w.size()], i % 97, i % 13, i % 31, i % 7);
}

// A tree of `files` Go files, 100 to a folder, made once.
stdfs::path scale_tree(std::size_t files) {
  const stdfs::path root = scale_dir() / fmt::format("vireton-scale-{}", files);
  const stdfs::path done = root / ".complete";
  if (stdfs::exists(done)) return root;
  stdfs::remove_all(root);
  stdfs::create_directories(root);
  std::ofstream(root / "go.mod") << "module example.com/scale\n\ngo 1.19\n";
  for (std::size_t i = 0; i < files; ++i) {
    const stdfs::path folder = root / fmt::format("pkg{}", i / 100);
    if (i % 100 == 0) stdfs::create_directories(folder);
    std::ofstream(folder / fmt::format("file{}.go", i % 100)) << go_file(i);
  }
  std::ofstream(done) << "whole\n";
  return root;
}

// One Rust file of a crate, about 1 KiB: a type, its 14-line constructor
// `new`, which every file of the tree defines, and a short method; it
// imports the previous file's type, so that every file is one import away
// from another.
std::string rust_file(std::size_t i) {
  const auto& w = shared_words();
  const std::size_t before = i == 0 ? 0 : i - 1;
  return fmt::format(
      "use crate::w{0}::widget{1}::Widget{1};\n\n"
      "/// A widget that keeps {2} items for the {3}.\n"
      "pub struct Widget{4} {{\n"
      "    name: String,\n"
      "    size: usize,\n"
      "    items: Vec<u32>,\n"
      "    before: Option<Widget{1}>,\n"
      "}}\n\n"
      "impl Widget{4} {{\n"
      "    pub fn new(name: &str, size: usize) -> Self {{\n"
      "        let mut items = Vec::with_capacity(size);\n"
      "        for k in 0..size {{\n"
      "            items.push((k as u32) * {5} + {6});\n"
      "        }}\n"
      "        let name = if name.is_empty() {{\n"
      "            String::from(\"widget{4}\")\n"
      "        }} else {{\n"
      "            name.to_string()\n"
      "        }};\n"
      "        let size = items.len();\n"
      "        log::debug!(\"{2} {{}} holds {{}} items\", name, size);\n"
      "        Self {{ name, size, items, before: None }}\n"
      "    }}\n\n"
      "    pub fn len(&self) -> usize {{\n"
      "        self.size\n"
      "    }}\n"
      "}}\n",
      before / 100, before, w[i % w.size()], w[(i / w.size()) % w.size()], i, i % 97 + 2, i % 13);
}

// A crate of `files` Rust files, 100 to a folder, made once.
stdfs::path rust_tree(std::size_t files) {
  const stdfs::path root = scale_dir() / fmt::format("vireton-scale-rust-{}", files);
  const stdfs::path done = root / ".complete";
  if (stdfs::exists(done)) return root;
  stdfs::remove_all(root);
  stdfs::create_directories(root / "src");
  std::ofstream(root / "Cargo.toml") << "[package]\nname = \"scale\"\nversion = \"0.1.0\"\n";
  std::ofstream lib(root / "src" / "lib.rs");
  for (std::size_t i = 0; i < files; ++i) {
    const stdfs::path folder = root / "src" / fmt::format("w{}", i / 100);
    if (i % 100 == 0) {
      stdfs::create_directories(folder);
      lib << fmt::format("pub mod w{};\n", i / 100);
      std::ofstream mod(folder / "mod.rs");
      for (std::size_t k = i; k < std::min(files, i + 100); ++k) mod << fmt::format("pub mod widget{};\n", k);
    }
    std::ofstream(folder / fmt::format("widget{}.rs", i)) << rust_file(i);
  }
  std::ofstream(done) << "whole\n";
  return root;
}

// A scratch folder with a one-reply replay trace.
stdfs::path scratch() {
  const stdfs::path d = stdfs::temp_directory_path() / fmt::format("vireton-scale-bench-{}", ::getpid());
  stdfs::create_directories(d);
  std::ofstream(d / "replay.jsonl") << R"({"event":"exchange","response":)"
                                    << engine::write_response(engine::Response::from_text("done"))
                                    << "}\n";
  return d;
}

app::Session start_session(const stdfs::path& tree, const stdfs::path& scratch_dir) {
  app::Config config;
  config.workspace = tree;
  app::LoopArgs run;
  run.replay_responses = scratch_dir / "replay.jsonl";
  run.trace = scratch_dir / "trace.jsonl";
  app::SessionHost host;
  host.repo = program_host();
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  host.banner = devnull;
  return app::build_session(config, run, false,
                            engine::EngineQuota::create(std::nullopt, std::nullopt, 1), host);
}

struct Start {
  double wall = 0;
  double cpu = 0;  // user and system, every thread
  double peak_mib = 0;
  long minor_faults = 0;
  bool ok = false;
};

// One session start in a fresh process (this program in its start role):
// its wall time, CPU time and peak resident set.
Start fresh_start(const stdfs::path& tree) {
  const std::optional<bench::SelfRun> run = bench::run_self_again("session-start", {tree.string()});
  Start s;
  long peak_kb = 0;
  if (!run || std::sscanf(run->out.c_str(), "%lf %ld", &s.wall, &peak_kb) != 2) return {};
  s.cpu = run->cpu;
  s.minor_faults = run->minor_faults;
  s.peak_mib = static_cast<double>(peak_kb) / 1024.0;
  s.ok = true;
  return s;
}

// Whole session starts, each in a fresh process.
void BM_ScaleStart(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  const stdfs::path tree = scale_tree(files);
  double wall = 0, cpu = 0, peak = 0, faults = 0;
  for (auto _ : state) {
    const Start s = fresh_start(tree);
    if (!s.ok) {
      state.SkipWithError("the measuring process failed");
      return;
    }
    wall += s.wall;
    cpu += s.cpu;
    faults += static_cast<double>(s.minor_faults);
    peak = std::max(peak, s.peak_mib);
    state.SetIterationTime(s.wall);
  }
  const auto n = static_cast<double>(state.iterations());
  const auto per_file = [&](double v) { return v / n / static_cast<double>(files) * 1e6; };
  state.counters["files"] = static_cast<double>(files);
  state.counters["cpu_us_per_file"] = per_file(cpu);
  state.counters["wall_us_per_file"] = per_file(wall);
  state.counters["cpu_s"] = cpu / n;
  state.counters["minflt"] = faults / n;
  state.counters["peak_MiB"] = peak;
  state.counters["KiB_per_file"] = peak * 1024.0 / static_cast<double>(files);
}

// This thread's CPU time in microseconds: unlike the wall time, not
// lengthened while a busy machine runs something else.
double thread_cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The value at quantile q of `values`, which it sorts.
double quantile(std::vector<double>& values, double q) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0
                        : values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

struct Built {
  std::shared_ptr<repo::RepoGraph> graph;
};

const Built& built(const stdfs::path& tree) {
  static std::map<stdfs::path, Built> cache;
  Built& b = cache[tree];
  if (!b.graph) {
    repo::WorkspaceIndexes indexes = repo::build_workspace_indexes(tree, program_host(), true);
    b.graph = std::move(indexes.graph);
  }
  return b;
}

const Built& built(std::size_t files) { return built(scale_tree(files)); }

// The graph's statistics, computed afresh.
void BM_ScaleGraphStatistics(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  const std::shared_ptr<repo::RepoGraph> graph = built(files).graph;
  for (auto _ : state) {
    // A change drops the statistics; the next call makes them again.
    state.PauseTiming();
    repo::RepoFile copy = graph->files().begin()->second;
    graph->put_file(std::move(copy));
    state.ResumeTiming();
    benchmark::DoNotOptimize(graph->stats());
  }
  state.counters["files"] = static_cast<double>(files);
}

// Requests made from the tree's own names, mixed with general questions.
std::vector<std::string> requests(const repo::RepoGraph& graph) {
  std::vector<std::string> names;
  std::size_t i = 0;
  for (const auto& [path, file] : graph.files()) {
    if (i++ % 997 != 0) continue;
    for (const repo::Symbol& s : file.symbols) {
      names.push_back(s.name);
      break;
    }
  }
  const std::vector<std::string> general = {"Explain the concept of a monad",
                                            "What does idempotent mean in HTTP?"};
  std::vector<std::string> out;
  for (std::size_t k = 0; out.size() < 200 && !names.empty(); ++k) {
    const std::string& name = names[k % names.size()];
    switch (k % 4) {
      case 0: out.push_back(fmt::format("Where is {} defined?", name)); break;
      case 1: out.push_back(fmt::format("Fix the bug in {} when the order is empty", name)); break;
      case 2: out.push_back(general[k % general.size()]); break;
      default: out.push_back(fmt::format("add logging to the request handler and {}", name));
    }
  }
  return out;
}

// Each request as the executor handles it: the gate's verdict, then the
// context excerpts when it asks for them, from one scoring of the files. The first request of a freshly
// prepared gate is timed apart: what is built on first need lands in a
// turn.
void BM_ScaleRequest(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  const std::shared_ptr<repo::RepoGraph> graph = built(files).graph;
  const std::vector<std::string> asked = requests(*graph);
  std::vector<double> micros;
  double first_ms = 0;
  std::size_t next = 0;
  double prepare_ms = 0;
  {
    // As session building leaves the gate: prepared, at start.
    const repo::RelevanceGate gate(graph, 0.5);
    const auto prepare_start = std::chrono::steady_clock::now();
    gate.prepare();
    prepare_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - prepare_start).count();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(repo::context_for_request(gate, asked.front(), 6000, 1));
    first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  std::vector<double> cpu_micros;
  const repo::RelevanceGate gate(graph, 0.5);
  repo::specificity_score(gate, "warm up");
  for (auto _ : state) {
    const std::string& request = asked[next++ % asked.size()];
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_us();
    const repo::RequestContext context = repo::context_for_request(gate, request, 6000, 1);
    if (context.verdict.needs_context) {
      benchmark::DoNotOptimize(repo::render_context_excerpts(context.excerpts).text.size());
    }
    cpu_micros.push_back(thread_cpu_us() - cpu_start);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["first_ms"] = first_ms;
  state.counters["prepare_ms"] = prepare_ms;
  state.counters["p50_us"] = quantile(micros, 0.50);
  state.counters["p99_us"] = quantile(micros, 0.99);
  state.counters["cpu_p50_us"] = quantile(cpu_micros, 0.50);
  state.counters["cpu_p99_us"] = quantile(cpu_micros, 0.99);
}

// Names defined in the most files: a method every type of the tree has,
// named in a request, makes relevant_context go over thousands of
// definitions.
std::vector<std::string> common_names(const repo::RepoGraph& graph, std::size_t& defined_in) {
  const std::shared_ptr<const repo::GraphStats> stats = graph.stats();
  std::map<std::string, std::size_t> counts;
  std::size_t i = 0;
  for (const auto& [path, file] : graph.files()) {
    if (i++ % 97 != 0) continue;
    for (const repo::Symbol& s : file.symbols) counts.emplace(s.name, stats->definitions(s.name).size());
  }
  std::vector<std::pair<std::size_t, std::string>> by_count;
  for (const auto& [name, count] : counts) by_count.emplace_back(count, name);
  std::sort(by_count.rbegin(), by_count.rend());
  std::vector<std::string> names;
  defined_in = by_count.empty() ? 0 : by_count.front().first;
  for (std::size_t k = 0; k < by_count.size() && k < 8; ++k) {
    defined_in = std::min(defined_in, by_count[k].first);
    names.push_back(by_count[k].second);
  }
  return names;
}

// Times each of `asked` in turn, as a request (the gate, and the excerpts
// when it asks for them) and as the excerpts alone, on the thread's clock
// and the wall's.
void time_requests(benchmark::State& state, const std::shared_ptr<repo::RepoGraph>& graph,
                   const std::vector<std::string>& asked) {
  const repo::RelevanceGate gate(graph, 0.5);
  repo::specificity_score(gate, "warm up");
  std::vector<double> request_micros;
  std::vector<double> context_micros;
  std::vector<double> request_cpu;
  std::vector<double> context_cpu;
  std::size_t next = 0;
  std::size_t asked_context = 0;
  std::size_t excerpt_bytes = 0;
  for (auto _ : state) {
    const std::string& request = asked[next++ % asked.size()];
    auto start = std::chrono::steady_clock::now();
    double cpu_start = thread_cpu_us();
    const repo::RequestContext context = repo::context_for_request(gate, request, 6000, 1);
    if (context.verdict.needs_context) {
      ++asked_context;
      benchmark::DoNotOptimize(repo::render_context_excerpts(context.excerpts).text.size());
    }
    request_cpu.push_back(thread_cpu_us() - cpu_start);
    request_micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    start = std::chrono::steady_clock::now();
    cpu_start = thread_cpu_us();
    const auto excerpts = repo::relevant_context(*graph, request, 6000, 1);
    excerpt_bytes = repo::render_context_excerpts(excerpts).text.size();
    benchmark::DoNotOptimize(excerpt_bytes);
    context_cpu.push_back(thread_cpu_us() - cpu_start);
    context_micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["context_bytes"] = static_cast<double>(excerpt_bytes);
  state.counters["asked_context"] = static_cast<double>(asked_context);
  state.counters["p50_us"] = quantile(request_micros, 0.50);
  state.counters["p99_us"] = quantile(request_micros, 0.99);
  state.counters["cpu_p50_us"] = quantile(request_cpu, 0.50);
  state.counters["cpu_p99_us"] = quantile(request_cpu, 0.99);
  state.counters["context_p50_us"] = quantile(context_micros, 0.50);
  state.counters["context_p99_us"] = quantile(context_micros, 0.99);
  state.counters["context_cpu_p50_us"] = quantile(context_cpu, 0.50);
  state.counters["context_cpu_p99_us"] = quantile(context_cpu, 0.99);
}

// Requests that name a common name, timed as BM_ScaleRequest times one,
// and the context excerpts alone for each of them (the gate may send such a
// request without context, as its name says little of where to look).
void BM_ScaleRequestCommonName(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  const std::shared_ptr<repo::RepoGraph> graph = built(files).graph;
  std::size_t defined_in = 0;
  const std::vector<std::string> names = common_names(*graph, defined_in);
  std::vector<std::string> asked;
  for (std::size_t k = 0; k < 3 * names.size(); ++k) {
    const std::string& name = names[k % names.size()];
    switch (k % 3) {
      case 0: asked.push_back(fmt::format("Where is {} defined?", name)); break;
      case 1: asked.push_back(fmt::format("Fix the bug in {} when the order is empty", name)); break;
      default: asked.push_back(fmt::format("add logging to the request handler and {}", name));
    }
  }
  time_requests(state, graph, asked);
  state.counters["files"] = static_cast<double>(files);
  state.counters["defined_in"] = static_cast<double>(defined_in);
}

// Requests naming `new`, which every file of a Rust tree defines over 14
// lines, and one type: the budget is reached by a few of the definitions
// long before the count of excerpts, which the one-line definitions of a
// Go tree fill first. Timed as BM_ScaleRequestCommonName times them.
void BM_ScaleRequestLongDefinitions(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  const std::shared_ptr<repo::RepoGraph> graph = built(rust_tree(files)).graph;
  std::vector<std::string> asked;
  for (std::size_t k = 77; k < files && asked.size() < 8; k += files / 8) {
    asked.push_back(fmt::format("Add a new option to Widget{}", k));
  }
  time_requests(state, graph, asked);
  state.counters["files"] = static_cast<double>(files);
}

BENCHMARK(BM_ScaleStart)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ScaleGraphStatistics)->Arg(25000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScaleRequest)->Arg(25000)->Arg(100000)->Unit(benchmark::kMicrosecond)->Iterations(600);
BENCHMARK(BM_ScaleRequestCommonName)->Arg(25000)->Arg(100000)->Unit(benchmark::kMicrosecond)->Iterations(600);
BENCHMARK(BM_ScaleRequestLongDefinitions)->Arg(25000)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  // The memory policy the program adopts at its entry.
  program_memory = vireton::adopt_index_memory_policy();
  if (const char* role = std::getenv(bench::kRoleVariable); role != nullptr) {
    if (std::string(role) != "session-start" || argc != 2) {
      std::fprintf(stderr, "unknown measuring role %s\n", role);
      return 2;
    }
    const stdfs::path dir = scratch();
    const auto start = std::chrono::steady_clock::now();
    {
      const app::Session session = start_session(argv[1], dir);
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      bench::wait_for_gate(session);
      std::printf("%f %ld\n", wall, bench::status_kb("VmHWM:"));
      std::fflush(stdout);
      // The session's teardown is not part of starting; the process's CPU
      // time still counts it, so it is left to the exit.
      std::error_code ignored;
      stdfs::remove_all(dir, ignored);
      std::_Exit(0);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
