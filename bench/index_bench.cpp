// The symbol index, the chunk index and ranked search over large real trees:
// build time, peak memory, search latency, and `vireton index` beside
// Universal Ctags on the same tree.
//
// Trees: VIRETON_BENCH_CORPORA (folders separated by ":"), else Debian's Go
// 1.19 sources (golang-1.19-src) and the Python 3.11 standard library, where
// installed. The program under test is VIRETON_BIN, else the `vireton` next
// to the build's bench folder; ctags is looked up on the PATH.
//
// Peak memory is measured in fresh processes, so that each figure belongs to
// one build alone: this program runs itself again in a measuring role (a
// forked copy of a process that already holds an index would inherit its
// resident pages and high-water mark). In-process builds report the peak
// resident set (VmHWM) of that fresh process; outside programs are started
// from a fresh copy too and report getrusage's maximum resident set size.

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "memory.h"
#include "vireton/base/error.h"
#include "vireton/base/memory.h"
#include "vireton/base/process.h"
#include "vireton/repo/dededa/language_set.h"
#include "vireton/repo/dededa/symbol_index.h"
#include "vireton/repo/revivozar/chunk_index.h"
#include "vireton/repo/revivozar/search.h"
#include "vireton/repo/revivozar/tokenize.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vireton::repo::ChunkIndex;

std::vector<fs::path> corpora() {
  std::vector<fs::path> out;
  if (const char* list = std::getenv("VIRETON_BENCH_CORPORA"); list != nullptr && *list != '\0') {
    std::string s = list;
    size_t start = 0;
    while (start <= s.size()) {
      size_t end = s.find(':', start);
      if (end == std::string::npos) end = s.size();
      if (end > start) out.emplace_back(s.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  for (const char* d : {"/usr/share/go-1.19/src", "/usr/lib/python3.11"}) {
    if (fs::is_directory(d)) out.emplace_back(d);
  }
  return out;
}

std::string label(const fs::path& root) {
  return root.parent_path().filename().string() + "/" + root.filename().string();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long current_rss_kb() { return vireton::bench::status_kb("VmRSS:"); }
long peak_rss_kb() { return vireton::bench::status_kb("VmHWM:"); }

struct Measured {
  double seconds = 0;
  long start_kb = 0;
  long peak_kb = 0;
  long end_kb = 0;   // resident when the work was done
  long live_kb = 0;  // heap in use when the work was done
  bool ok = false;
};

constexpr const char* kRoleVariable = "VIRETON_BENCH_ROLE";

// Runs this program again in `role` with `args` and reads the figures it
// prints: seconds, starting, peak and final resident kB, heap kB in use and
// exit status.
Measured in_fresh_process(const std::string& role, const std::vector<std::string>& args) {
  vireton::process::Command command;
  command.program = fs::read_symlink("/proc/self/exe").string();
  command.args = args;
  command.env = vireton::process::current_environment();
  std::erase_if(command.env, [](const auto& entry) { return entry.first == kRoleVariable; });
  command.env.emplace_back(kRoleVariable, role);
  vireton::process::Outcome outcome;
  try {
    outcome = vireton::process::run(command);
  } catch (const vireton::Error&) {
    return {};
  }
  Measured m;
  int child_status = 1;
  if (std::sscanf(outcome.out.c_str(), "%lf %ld %ld %ld %ld %d", &m.seconds, &m.start_kb,
                  &m.peak_kb, &m.end_kb, &m.live_kb, &child_status) != 6) {
    return {};
  }
  m.ok = outcome.exit_code == 0 && child_status == 0;
  return m;
}

// Role "run": starts the program, its output discarded, and reports its
// time and getrusage peak. Forked here, not through base/process: the peak
// is the program's own, from wait4, which a job's keeper would take. Nothing
// else in this process starts children meanwhile.
int role_run(char** argv) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  std::printf("%f 0 %ld 0 0 %d\n", seconds_since(start), ru.ru_maxrss, code);
  return 0;
}

// Roles "symbols" and "chunks": builds one index of the root in this
// process and reports its time and peak.
int role_build(const std::string& role, const fs::path& root) {
  const long start_kb = current_rss_kb();
  const auto start = Clock::now();
  long end_kb = 0;
  long live_kb = 0;
  // What the finished index holds on the heap, as the allocator counts it.
  const auto heap_kb = [] {
    const struct mallinfo2 mi = mallinfo2();
    return static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
  };
  if (role == "symbols") {
    vireton::repo::SymbolIndex index = vireton::repo::build_symbol_index(root);
    end_kb = current_rss_kb();
    live_kb = heap_kb();
    benchmark::DoNotOptimize(index);
  } else {
    const vireton::repo::LanguageSet languages = vireton::repo::detect_languages(root);
    ChunkIndex index = vireton::repo::build_chunk_index(root, languages);
    end_kb = current_rss_kb();
    live_kb = heap_kb();
    benchmark::DoNotOptimize(index);
  }
  std::printf("%f %ld %ld %ld %ld 0\n", seconds_since(start), start_kb, peak_rss_kb(), end_kb,
              live_kb);
  return 0;
}

fs::path vireton_binary() {
  if (const char* b = std::getenv("VIRETON_BIN"); b != nullptr && *b != '\0') return b;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vireton";
}

constexpr double kMiB = 1024.0;  // kB per MiB

// ---- builds -------------------------------------------------------------------

void BM_SymbolIndexBuild(benchmark::State& state, fs::path root) {
  std::size_t files = 0;
  std::size_t symbols = 0;
  for (auto _ : state) {
    vireton::repo::SymbolIndex index = vireton::repo::build_symbol_index(root);
    files = index.file_count();
    symbols = index.symbol_count();
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["symbols"] = static_cast<double>(symbols);
  const Measured m = in_fresh_process("symbols", {root.string()});
  if (!m.ok) state.SkipWithError("the measuring process failed");
  state.counters["peak_MiB"] = static_cast<double>(m.peak_kb) / kMiB;
  state.counters["added_MiB"] = static_cast<double>(m.peak_kb - m.start_kb) / kMiB;
  state.counters["heap_MiB"] = static_cast<double>(m.live_kb) / kMiB;
}

void BM_ChunkIndexBuild(benchmark::State& state, fs::path root) {
  const vireton::repo::LanguageSet languages = vireton::repo::detect_languages(root);
  std::size_t chunks = 0;
  std::size_t terms = 0;
  double text_bytes = 0;
  double pairs = 0;
  for (auto _ : state) {
    ChunkIndex index = vireton::repo::build_chunk_index(root, languages);
    chunks = index.chunks().size();
    terms = index.vocabulary().size();
    text_bytes = 0;
    pairs = 0;
    for (const auto& c : index.chunks()) text_bytes += static_cast<double>(c.text_size);
    for (vireton::repo::TermId t = 0; t < terms; ++t) pairs += static_cast<double>(index.document_frequency(t));
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["terms"] = static_cast<double>(terms);
  state.counters["term_pairs"] = pairs;
  state.counters["text_MiB"] = text_bytes / (1024.0 * 1024.0);
  const Measured m = in_fresh_process("chunks", {root.string()});
  if (!m.ok) state.SkipWithError("the measuring process failed");
  state.counters["peak_MiB"] = static_cast<double>(m.peak_kb) / kMiB;
  state.counters["added_MiB"] = static_cast<double>(m.peak_kb - m.start_kb) / kMiB;
  state.counters["heap_MiB"] = static_cast<double>(m.live_kb) / kMiB;
}

// ---- search -------------------------------------------------------------------

const ChunkIndex& cached_index(const fs::path& root) {
  static std::map<fs::path, std::unique_ptr<ChunkIndex>> cache;
  auto& slot = cache[root];
  if (!slot) {
    const vireton::repo::LanguageSet languages = vireton::repo::detect_languages(root);
    slot = std::make_unique<ChunkIndex>(vireton::repo::build_chunk_index(root, languages));
  }
  return *slot;
}

// Queries the model might send: declaration names from the tree itself,
// pairs of them, and plain phrases.
std::vector<std::string> queries_for(const ChunkIndex& index) {
  std::vector<std::string> out = {
      "read file", "http request header", "parse json", "error handling", "buffer overflow",
      "unicode decode", "open socket connection", "timeout context cancel", "sort slice",
      "hash map", "thread lock mutex", "regular expression match", "base64 encode",
      "gzip compress", "tls certificate verify", "test helper", "deprecated", "TODO fix this",
      "utf8 rune", "stack trace"};
  std::vector<std::string> names;
  const auto& chunks = index.chunks();
  const std::size_t step = std::max<std::size_t>(1, chunks.size() / 400);
  for (std::size_t i = 0; i < chunks.size() && names.size() < 400; i += step) {
    if (chunks[i].symbol() && vireton::repo::tokenize_terms(*chunks[i].symbol()).size() > 0) {
      names.emplace_back(*chunks[i].symbol());
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    out.push_back(i % 2 == 0 ? names[i] : names[i - 1] + " " + names[i]);
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

void BM_SearchChunks(benchmark::State& state, fs::path root) {
  const ChunkIndex& index = cached_index(root);
  const std::vector<std::string> queries = queries_for(index);
  std::vector<double> micros;
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const std::string& q : queries) {
      const auto start = Clock::now();
      const std::vector<vireton::repo::ChunkHit> found = vireton::repo::search_chunks(index, q, 5);
      micros.push_back(seconds_since(start) * 1e6);
      hits += found.size();
      benchmark::DoNotOptimize(found);
    }
  }
  state.counters["queries"] = static_cast<double>(queries.size());
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.counters["max_us"] = percentile(micros, 1.0);
  state.counters["hits_per_query"] =
      static_cast<double>(hits) / static_cast<double>(std::max<std::size_t>(micros.size(), 1));
  state.SetItemsProcessed(static_cast<std::int64_t>(micros.size()));
}

// ---- the program beside ctags -----------------------------------------------------

void BM_IndexCommandVsCtags(benchmark::State& state, fs::path root) {
  const std::string vireton = vireton_binary().string();
  double ours = 0;
  double theirs = 0;
  double theirs_same_langs = 0;
  long ours_kb = 0;
  long theirs_kb = 0;
  long theirs_same_kb = 0;
  double ripgrep = 0;
  for (auto _ : state) {
    const Measured v = in_fresh_process("run", {vireton, "--workspace", root.string(), "index"});
    const Measured c = in_fresh_process("run", {"ctags", "-R", "-f", "/dev/null", root.string()});
    const Measured cs = in_fresh_process(
        "run", {"ctags", "-R", "-f", "/dev/null",
                "--languages=Go,Python,JavaScript,TypeScript,Rust", root.string()});
    // One single-threaded ripgrep pass over the same tree's Go files: what
    // reading them all costs, near enough.
    const Measured rg =
        in_fresh_process("run", {"rg", "-j1", "-c", "^func ", "-t", "go", root.string()});
    if (rg.ok || rg.seconds > 0) ripgrep += rg.seconds;
    if (!v.ok || !c.ok || !cs.ok) {
      state.SkipWithError("vireton or ctags did not run");
      return;
    }
    ours += v.seconds;
    theirs += c.seconds;
    theirs_same_langs += cs.seconds;
    ours_kb = std::max(ours_kb, v.peak_kb);
    theirs_kb = std::max(theirs_kb, c.peak_kb);
    theirs_same_kb = std::max(theirs_same_kb, cs.peak_kb);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["vireton_s"] = ours / n;
  state.counters["ctags_all_s"] = theirs / n;
  state.counters["ctags_same_langs_s"] = theirs_same_langs / n;
  state.counters["ratio_vs_all"] = ours / theirs;
  state.counters["ratio_vs_same_langs"] = ours / theirs_same_langs;
  if (ripgrep > 0) {
    state.counters["rg_go_s"] = ripgrep / n;
    state.counters["ratio_vs_rg"] = ours / ripgrep;
  }
  state.counters["vireton_MiB"] = static_cast<double>(ours_kb) / kMiB;
  state.counters["ctags_all_MiB"] = static_cast<double>(theirs_kb) / kMiB;
  state.counters["ctags_same_langs_MiB"] = static_cast<double>(theirs_same_kb) / kMiB;
}

const bool registered = [] {
  const std::vector<fs::path> roots = corpora();
  for (const fs::path& root : roots) {
    benchmark::RegisterBenchmark(("SymbolIndexBuild/" + label(root)).c_str(), BM_SymbolIndexBuild,
                                 root)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark(("ChunkIndexBuild/" + label(root)).c_str(), BM_ChunkIndexBuild,
                                 root)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  for (const fs::path& root : roots) {
    benchmark::RegisterBenchmark(("SearchChunks/" + label(root)).c_str(), BM_SearchChunks, root)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
  }
  for (const fs::path& root : roots) {
    benchmark::RegisterBenchmark(("IndexCommandVsCtags/" + label(root)).c_str(),
                                 BM_IndexCommandVsCtags, root)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the program sets it up at its entry; these builders
  // hand nothing back themselves.
  (void)vireton::adopt_index_memory_policy();
  if (const char* role = std::getenv(kRoleVariable); role != nullptr) {
    const std::string r = role;
    if (r == "run" && argc > 1) return role_run(argv + 1);
    if ((r == "symbols" || r == "chunks") && argc == 2) return role_build(r, argv[1]);
    std::fprintf(stderr, "unknown measuring role %s\n", role);
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
