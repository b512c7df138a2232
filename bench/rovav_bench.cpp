// The repository graph on a real corpus: a full scan, a rescan of the
// unchanged tree, and per-request work (gate verdict, then ranking and
// context excerpts when the gate asks for context) over a few hundred
// requests, with p50 and p99 latencies reported as counters.
//
// The corpus is VIRETON_BENCH_CORPUS when set, else the first of
// /usr/lib/python3.11 and /usr/share/cargo/registry that exists, else a
// generated tree of Rust and Python files.


#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "vireton/base/env.h"
#include "vireton/base/fs.h"
#include "vireton/base/temp_dir.h"
#include "vireton/repo/dededa/language_set.h"
#include "vireton/repo/rovav/excerpts.h"
#include "vireton/repo/rovav/gate.h"
#include "vireton/repo/rovav/ranking.h"
#include "vireton/repo/rovav/scan.h"

namespace {

namespace fs = std::filesystem;
using namespace vireton::repo;

// Made once and removed when the program ends.
fs::path generated_corpus() {
  // The folder is static because the returned path must stay usable after this returns. The
  // writing below runs on each call; corpus() calls it from a static initializer, so it happens
  // once.
  static const vireton::fs::TempDir folder =
      vireton::fs::TempDir::create(vireton::process_env(), "vireton-rovav-bench");
  const fs::path& root = folder.path();
  // Gives 40 * 25 * 2 = 2000 files. The crate number never enters the text, so a name like
  // OrderBook3_4 is defined in 40 files, and parse_record_0 in all 1000 Python ones.
  for (int p = 0; p < 40; ++p) {
    const fs::path pkg = root / fmt::format("crate{}", p) / "src";
    fs::create_directories(pkg);
    for (int m = 0; m < 25; ++m) {
      std::ofstream rs(pkg / fmt::format("module{}.rs", m));
      // Each module imports from the next one, and the remainder wraps the last round: module24
      // names module0.
      rs << fmt::format("use crate::module{}::Helper{};\n", (m + 1) % 25, m);
      for (int f = 0; f < 20; ++f) {
        // Doubled braces come out as single ones; {0} and {1} are the module and the function
        // number, reused by position.
        rs << fmt::format(
            "pub struct OrderBook{0}_{1} {{ items: Vec<u32> }}\n"
            "impl OrderBook{0}_{1} {{\n    pub fn load_orders_{1}(&self) -> usize {{\n"
            "        self.items.iter().filter(|x| **x > {1}).count()\n    }}\n}}\n",
            m, f);
      }
      std::ofstream py(pkg / fmt::format("tool{}.py", m));
      for (int f = 0; f < 20; ++f) {
        py << fmt::format("def parse_record_{}(line):\n    return line.split(',')\n\n", f);
      }
    }
  }
  return root;
}

// The choice is made on the first call and holds for the whole run, so the benchmarks all work on
// the same tree.
const fs::path& corpus() {
  static const fs::path root = [] {
    // A variable that is set but empty counts as unset. A given path is used without falling back
    // to the folders below.
    if (const char* env = std::getenv("VIRETON_BENCH_CORPUS"); env && *env) return fs::path(env);
    for (const char* candidate : {"/usr/lib/python3.11", "/usr/share/cargo/registry"}) {
      if (fs::is_directory(candidate)) return fs::path(candidate);
    }
    return generated_corpus();
  }();
  return root;
}

// Scanned once, then shared by BM_Statistics and BM_Request. A benchmark that changes it must
// leave its content as it was, or the next one measures a different graph.
std::shared_ptr<RepoGraph> scanned_graph() {
  static const std::shared_ptr<RepoGraph> graph = [] {
    auto g = std::make_shared<RepoGraph>(corpus(), boxed_language_set(corpus()));
    const ScanReport report = scan_repository(*g);
    // Goes to stderr so that it stays out of results written to stdout.
    std::cerr << "corpus " << corpus().string() << ": " << to_string(report) << "\n";
    return g;
  }();
  return graph;
}

// Requests made from the corpus's own names and files, mixed with general
// questions the gate should turn away.
std::vector<std::string> requests(const RepoGraph& graph) {
  std::vector<std::string> names;
  std::vector<std::string> stems;
  std::size_t i = 0;
  for (const auto& [path, file] : graph.files()) {
    // Takes files 0, 17, 34 and so on in the graph's order, which spreads the sample over the
    // corpus and keeps it the same from run to run.
    if (i++ % 17 != 0) continue;
    for (const Symbol& s : file.symbols) {
      // At most one name per file: the first symbol that isn't an import and is longer than four
      // characters.
      if (s.kind != SymbolKind::Use && s.name.size() > 4) {
        names.push_back(s.name);
        break;
      }
    }
    const std::string stem = fs::path(path.view()).stem().string();
    if (!stem.empty()) stems.push_back(fs::path(path.view()).filename().string());
  }
  const std::vector<std::string> general = {
      "Explain the concept of a monad",
      "How do I add dropout in a transformer model?",
      "What does idempotent mean in HTTP?",
      "In general, how should errors be retried?",
  };
  std::vector<std::string> out;
  // Each pass adds one request, so the count is the smaller of 400 and 4 * names + 4: 10 names
  // give 44 requests, 100 names give 400. Without names it is still 4, so the list is never empty
  // and BM_Request can take a remainder by its size.
  for (std::size_t k = 0; out.size() < 400 && k < names.size() * 4 + general.size(); ++k) {
    // General questions fill in when the corpus gave no names or files, which keeps the remainder
    // from dividing by zero.
    const std::string& name = names.empty() ? general[0] : names[k % names.size()];
    const std::string& file = stems.empty() ? general[1] : stems[k % stems.size()];
    switch (k % 5) {
      case 0: out.push_back(fmt::format("Where is {} defined?", name)); break;
      case 1: out.push_back(fmt::format("Fix the bug in {} when the input is empty", name)); break;
      case 2: out.push_back(fmt::format("Refactor {} to handle unicode input in {}", name, file)); break;
      // One request in five is general. As 5 and 4 share no factor, k = 3, 8, 13, 18 picks
      // questions 3, 0, 1, 2, so each gets its turn.
      case 3: out.push_back(general[k % general.size()]); break;
      default: out.push_back(fmt::format("add logging around the parser and the reader of {}", name));
    }
  }
  return out;
}

void BM_ScanFull(benchmark::State& state) {
  std::uint64_t files = 0;
  for (auto _ : state) {
    // A new graph for each pass, so no scan can profit from what an earlier one recorded. Making
    // the graph and its language set is timed too.
    RepoGraph graph(corpus(), boxed_language_set(corpus()));
    const ScanReport report = scan_repository(graph);
    files = report.scanned;
    benchmark::DoNotOptimize(graph.files().size());
  }
  state.counters["files"] = static_cast<double>(files);
}

// The corpus's candidates with their text and symbols in memory, as the
// one-pass session build hands them to the scan.
struct LoadedCandidate {
  // A copy, since the list it comes from is gone once loading ends.
  ScanCandidate candidate;
  std::string text;
  // Empty for a file the language set doesn't handle; its text is still examined.
  SymbolList symbols;
};

const std::vector<LoadedCandidate>& loaded_candidates() {
  static const std::vector<LoadedCandidate> loaded = [] {
    const SharedLanguageAdapter languages = boxed_language_set(corpus());
    ScanCandidates candidates;
    WalkOptions options;
    // Must be set before the options are moved into the walk.
    options.filter = scan_entry_filter;
    WorkspaceWalk walk(corpus(), std::move(options));
    while (std::optional<WalkItem> item = next_workspace_entry(walk)) {
      // Other kinds of item the walk yields are passed over.
      if (const WalkEntry* entry = std::get_if<WalkEntry>(&*item)) {
        add_scan_candidate(candidates, corpus(), languages.get(), *entry);
      }
    }
    sort_scan_candidates(candidates);
    std::vector<LoadedCandidate> out;
    // The order holds pointers to candidates, so the list must be sorted before this and stay
    // untouched while the loop runs.
    for (const ScanCandidate* c : scan_order(candidates)) {
      const vireton::fs::ReadResult read = vireton::fs::read_file(c->full, kMaxScannedFileBytes);
      // A file over the size cap was read only in part and is left out, so the files counter can
      // be lower than the number of candidates.
      if (read.truncated) continue;
      std::string text = read.content;
      std::vector<Symbol> symbols;
      if (languages->handles(c->relative)) symbols = languages->symbols(text, c->relative);
      out.push_back({*c, std::move(text), std::move(symbols)});
    }
    return out;
  }();
  return loaded;
}

// The graph's own share of a scan, one thread: digest, line count and the
// three term fields of every file whose text and symbols are at hand.
void BM_ExamineLoaded(benchmark::State& state) {
  // Loaded before the loop, so walking, reading and symbol extraction stay out of the timing.
  const std::vector<LoadedCandidate>& loaded = loaded_candidates();
  // Never scanned, and const, so each pass meets the same empty graph.
  const RepoGraph graph(corpus(), boxed_language_set(corpus()));
  std::uint64_t bytes = 0;
  for (const LoadedCandidate& c : loaded) bytes += c.text.size();
  for (auto _ : state) {
    for (const LoadedCandidate& c : loaded) {
      const ScannedFile scanned = examine_scan_candidate(graph, c.candidate, c.text, &c.symbols);
      benchmark::DoNotOptimize(scanned.file.identifier_terms.size());
    }
  }
  state.counters["files"] = static_cast<double>(loaded.size());
  // Millions of bytes, not MiB, for a single pass over the files, however many iterations run.
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_Rescan(benchmark::State& state) {
  RepoGraph graph(corpus(), boxed_language_set(corpus()));
  // This untimed scan fills the graph; the timed ones then find the files already recorded.
  // Something writing to the corpus meanwhile would add real scanning work to the figures.
  scan_repository(graph);
  for (auto _ : state) {
    const ScanReport report = scan_repository(graph);
    benchmark::DoNotOptimize(report.unchanged);
  }
}

void BM_Statistics(benchmark::State& state) {
  const auto graph = scanned_graph();
  for (auto _ : state) {
    // A change drops the cached statistics; the next call rebuilds them.
    RepoFile copy = graph->files().begin()->second;
    // Puts back the same file, so the shared graph keeps its content for BM_Request. The copy and
    // this call are inside the timing. The corpus needs at least one file, as the copy comes from
    // begin().
    graph->put_file(copy);
    benchmark::DoNotOptimize(graph->stats());
  }
}

void BM_Request(benchmark::State& state) {
  const auto graph = scanned_graph();
  const RelevanceGate gate(graph, 0.5);
  const std::vector<std::string> asked = requests(*graph);
  // Warm the once-per-gate name index and the graph statistics.
  specificity_score(gate, "warm up");
  rank_files(*graph, "warm up");

  std::vector<double> micros;
  std::size_t next = 0;
  std::size_t with_context = 0;
  for (auto _ : state) {
    // Goes round the list, so with 400 requests the 2000 iterations ask each one five times.
    const std::string& request = asked[next++ % asked.size()];
    // The library reports only a mean over the loop, so each request is timed by itself to get
    // percentiles.
    const auto start = std::chrono::steady_clock::now();
    const RequestContext context = context_for_request(gate, request, 6000, 1);
    if (context.verdict.needs_context) {
      ++with_context;
      const RenderedContext rendered = render_context_excerpts(context.excerpts);
      benchmark::DoNotOptimize(rendered.text.size());
    }
    // The clock is read before the value is appended, so growth of the vector isn't counted in a
    // request's latency.
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  // Needs the sorted list. The position is rounded down: with 2000 samples, 0.50 * 1999 = 999.5
  // gives index 999 and 0.99 * 1999 = 1979.01 gives 1979. Without samples it returns 0.
  const auto at = [&](double q) {
    return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  // A fraction from 0 to 1. Read it with the latencies: a request that needs context also pays for
  // rendering, so a different share moves the percentiles.
  state.counters["context_share"] =
      micros.empty() ? 0.0 : static_cast<double>(with_context) / static_cast<double>(micros.size());
  state.counters["files"] = static_cast<double>(graph->files().size());
}

}  // namespace

BENCHMARK(BM_ScanFull)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ExamineLoaded)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Rescan)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Statistics)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// A fixed count keeps the number of samples behind p50 and p99 the same on each machine; a minimum
// time would let it vary with speed.
BENCHMARK(BM_Request)->Unit(benchmark::kMicrosecond)->Iterations(2000);
