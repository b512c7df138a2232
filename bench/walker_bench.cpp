// The workspace walk over a large tree: VIRETON_BENCH_TREE names one, or a
// tree of 100,000 files is generated in a temporary folder (a repository
// with nested ignore files, so the rules are exercised). Compare by hand with
// `rg --files` on the same tree (the generated tree's path is printed).


#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <benchmark/benchmark.h>

#include "vireton/base/env.h"
#include "vireton/base/temp_dir.h"
#include "vireton/repo/walker.h"

namespace {

namespace fs = std::filesystem;

// An ofstream creates the file but not the folders above it, so callers must make the parent
// directory first.
void write(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

class GeneratedTree {
 public:
  GeneratedTree() {
    fs::create_directories(root_ / ".git" / "info");
    // Of these patterns, just `*.o` matches a name generated below; no build or cache folder and
    // no keep.o is ever made.
    write(root_ / ".gitignore", "*.o\n/build/\n**/cache/**\n!keep.o\n");
    // 100 packages x 10 modules x 100 files = 100,000 files.
    for (int p = 0; p < 100; ++p) {
      fs::path pkg = root_ / ("pkg" + std::to_string(p));
      // Packages 0, 10, ... 90 get a nested ignore file. The package folder does not exist yet, so
      // the helper creates it.
      if (p % 10 == 0) write_dir_file(pkg, ".gitignore", "*.tmp\n[abc]*.gen\n");
      for (int m = 0; m < 10; ++m) {
        fs::path mod = pkg / ("mod" + std::to_string(m));
        fs::create_directories(mod);
        for (int f = 0; f < 100; ++f) {
          // Each module gets 10 .o, 10 .tmp and 80 .rs files. Under gitignore rules the root file
          // drops 10,000 .o files and the ten nested ones drop 1,000 .tmp files, leaving 89,000.
          const char* ext = f % 10 == 0 ? ".o" : f % 10 == 1 ? ".tmp" : ".rs";
          write(mod / ("file" + std::to_string(f) + ext), "");
        }
      }
    }
    std::cerr << "generated tree: " << root_.string() << "\n";
  }
  const fs::path& root() const { return root_; }

 private:
  static void write_dir_file(const fs::path& dir, const char* name, const std::string& text) {
    fs::create_directories(dir);
    write(dir / name, text);
  }
  // Must stay declared above root_, which is initialised from it; both are ready before the
  // constructor body writes.
  vireton::fs::TempDir dir_ = vireton::fs::TempDir::create(vireton::process_env(), "vireton-bench");
  fs::path root_ = dir_.path();
};

const fs::path& bench_root() {
  static const fs::path root = [] {
    // An empty variable counts as unset.
    if (const char* t = std::getenv("VIRETON_BENCH_TREE"); t != nullptr && *t != '\0') {
      return fs::path(t);
    }
    // Static, because the returned path must not outlive the temporary folder. Both benchmarks
    // share this one tree, built on first use and before the timed loop.
    static GeneratedTree tree;
    return tree.root();
  }();
  return root;
}

void run_walk(benchmark::State& state, const vireton::repo::WalkOptions& options) {
  const fs::path& root = bench_root();
  std::int64_t files = 0;
  for (auto _ : state) {
    // Walking uses the object up, so each iteration builds its own and the setup is timed too.
    vireton::repo::WorkspaceWalk walk(root, options);
    std::int64_t n = 0;
    while (auto item = vireton::repo::next_workspace_entry(walk)) {
      // An item that holds something other than an entry gives null here and is skipped, as are
      // entries that aren't files.
      auto* e = std::get_if<vireton::repo::WalkEntry>(&*item);
      if (e != nullptr && e->is_file()) ++n;
    }
    files = n;
    benchmark::DoNotOptimize(n);
  }
  state.counters["files"] = static_cast<double>(files);
  // Uses the last iteration's count for all of them, which holds while the tree stays unchanged.
  state.SetItemsProcessed(state.iterations() * files);
}

void BM_WalkStandard(benchmark::State& state) { run_walk(state, {}); }

void BM_WalkHiddenWithGlob(benchmark::State& state) {
  vireton::repo::WalkOptions o;
  o.include_hidden = true;
  o.override_glob = "*.rs";
  run_walk(state, o);
}

BENCHMARK(BM_WalkStandard)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WalkHiddenWithGlob)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
