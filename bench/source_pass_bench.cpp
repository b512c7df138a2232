// The per-file pieces of a full pass, each alone over every Go file of a
// large tree: the walk, reading the files (a fresh string each, or one reused
// scratch), checking UTF-8, listing Go declarations and cutting terms. The
// texts are read once beforehand, so that each piece's time is its own.
//
// Tree: VIRETON_BENCH_TREE, else Debian's Go 1.19 sources (golang-1.19-src).

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "trees.h"
#include "vireton/base/env.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/dededa/go.h"
#include "vireton/repo/dededa/source_file.h"
#include "vireton/repo/revivozar/tokenize.h"

namespace {

namespace fs = std::filesystem;
using namespace vireton;

fs::path tree() { return bench::go_tree(); }

// paths and texts need not line up by index: a file that yields no text stays in paths but adds
// nothing to texts or bytes.
struct Corpus {
  std::vector<fs::path> paths;
  std::vector<std::string> texts;
  std::size_t bytes = 0;
};

// Built on the first call and shared by every benchmark here. That first call comes from
// have_corpus, ahead of the timed loop, so loading the texts is not measured.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    // A missing tree leaves the corpus empty instead of letting the walk meet a bad path;
    // have_corpus turns the empty corpus into a skip.
    if (!fs::is_directory(tree())) return out;
    out.paths = repo::walk_source_files(tree(), repo::GoLanguage(), no_env());
    for (const fs::path& p : out.paths) {
      if (std::optional<std::string> text = repo::try_read_source_text(p)) {
        // The size is added before the move, since a moved-from string no longer has a dependable
        // length.
        out.bytes += text->size();
        out.texts.push_back(std::move(*text));
      }
    }
    return out;
  }();
  return c;
}

// Each benchmark calls this first and returns on false, so no loop runs over an empty corpus.
bool have_corpus(benchmark::State& state) {
  if (!corpus().texts.empty()) return true;
  state.SkipWithError("no tree: install golang-1.19-src or set VIRETON_BENCH_TREE");
  return false;
}

// The walk that hands the files over, for scale.
void BM_WalkSources(benchmark::State& state) {
  if (!have_corpus(state)) return;
  for (auto _ : state) {
    benchmark::DoNotOptimize(repo::walk_source_files(tree(), repo::GoLanguage(), no_env()));
  }
}

void BM_ReadSourcesFresh(benchmark::State& state) {
  if (!have_corpus(state)) return;
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const fs::path& p : corpus().paths) {
      // The string lives only for this if statement, so its allocation and release are timed for
      // each file.
      if (const std::optional<std::string> text = repo::try_read_source_text(p)) {
        bytes += text->size();
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  // Throughput rests on the corpus total, not on the loop's own sum: 5 passes over a 40 MB corpus
  // report 200 MB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().bytes));
}

void BM_ReadSourcesScratch(benchmark::State& state) {
  if (!have_corpus(state)) return;
  for (auto _ : state) {
    // Declared inside the timed loop, so each pass starts with an empty buffer and pays for
    // growing it once more; the reuse is between files of one pass.
    std::string scratch;
    std::size_t bytes = 0;
    for (const fs::path& p : corpus().paths) {
      // The view is used up before the next call is given the same scratch.
      if (const std::optional<std::string_view> text = repo::try_read_source_text(p, scratch)) {
        bytes += text->size();
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().bytes));
}

void BM_CheckUtf8(benchmark::State& state) {
  if (!have_corpus(state)) return;
  for (auto _ : state) {
    std::size_t valid = 0;
    // Summing the results leaves one value that depends on each call, which DoNotOptimize then
    // keeps alive.
    for (const std::string& text : corpus().texts) valid += utf8::valid_up_to(text);
    benchmark::DoNotOptimize(valid);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().bytes));
}

void BM_GoSymbols(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const repo::GoLanguage go;
  // One key serves all texts, whichever file they came from, so no path is built inside the loop.
  const fs::path key = "cmd/compile/internal/ssa/rewrite.go";
  for (auto _ : state) {
    std::size_t found = 0;
    for (const std::string& text : corpus().texts) found += go.symbols(text, key).size();
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().bytes));
}

class CountTerms final : public repo::TermSink {
 public:
  // Adds lengths, not occurrences: the terms "ab" and "cde" bring bytes to 5.
  void term(std::string_view t) override { bytes += t.size(); }
  std::size_t bytes = 0;
};

void BM_ForEachTerm(benchmark::State& state) {
  if (!have_corpus(state)) return;
  for (auto _ : state) {
    // A new sink for each pass starts the sum at zero again.
    CountTerms sink;
    for (const std::string& text : corpus().texts) repo::for_each_term(text, sink);
    benchmark::DoNotOptimize(sink.bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().bytes));
}

// The count is fixed because one iteration is already a pass over the whole tree.
BENCHMARK(BM_WalkSources)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadSourcesFresh)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadSourcesScratch)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CheckUtf8)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GoSymbols)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ForEachTerm)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
