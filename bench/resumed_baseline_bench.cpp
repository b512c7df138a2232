// What a resumed mission's baseline costs beside the first run's: the
// first run takes its baseline on the workspace as it is; a resume takes
// it again where the workspace shows as it was before the mission's
// changes (a view with the mission's originals over it). Both on a large
// workspace, a small Python project beside a node_modules of many files
// that its tests never read, with one file changed by the mission.
// Debian's python3, pytest and mypy do the work. Counted: wall time, and
// the bytes written to disk by this process and its children (what the
// kernel counts as written when pages are dirtied) as `disk_MiB`.
//
// Argument: the thousands of files in node_modules.

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "vireton/base/env.h"
#include "vireton/base/error.h"
#include "vireton/base/temp_dir.h"
#include "vireton/repo/dededa/language_set.h"
#include "vireton/repo/host.h"
#include "vireton/tools/vurori/baseline_view.h"
#include "vireton/tools/vurori/ladder.h"
#include "vireton/tools/vurori/records.h"

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";
constexpr std::string_view kCalcBefore = "def add(a, b):\n    return a - b\n";
constexpr std::string_view kCalcNow = "def add(a, b):\n    return a + b\n";

void write(const stdfs::path& file, std::string_view text) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The workspace of `thousands` thousand files in node_modules, 4 KiB each,
// made once per size and removed when the program ends.
const stdfs::path& workspace(int thousands) {
  static std::map<int, std::unique_ptr<vireton::fs::TempDir>> made;
  std::unique_ptr<vireton::fs::TempDir>& dir = made[thousands];
  if (!dir) {
    dir = std::make_unique<vireton::fs::TempDir>(
        vireton::fs::TempDir::create(vireton::process_env(), "vireton-resume-bench"));
    const stdfs::path& root = dir->path();
    write(root / "pyproject.toml", "[project]\nname = \"bench\"\n");
    write(root / "calc.py", kCalcNow);
    write(root / "test_calc.py",
          "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n");
    const std::string blob(4096, 'x');
    for (int package = 0; package < thousands; ++package) {
      for (int file = 0; file < 1000; ++file) {
        write(root / "node_modules" / fmt::format("p{}", package) / fmt::format("f{}.js", file),
              blob);
      }
    }
  }
  return dir->path();
}

// Bytes this process and its waited-for children have written to disk.
double disk_bytes() {
  struct rusage self {};
  struct rusage children {};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return static_cast<double>(self.ru_oublock + children.ru_oublock) * 512;
}

vireton::tools::Vurori context(const stdfs::path& root) {
  return vireton::tools::make_vurori(root, vireton::tools::verifier_sandbox_policy(),
                                     /*census_enabled=*/true);
}

const vireton::repo::Host kHost{[](std::string_view name) -> std::optional<std::string> {
                                  if (name == "PY") return kPython;
                                  return std::nullopt;
                                },
                                {}};

// `again`: the resume's, with calc.py as it was before the mission.
void run(benchmark::State& state, bool again) {
  const stdfs::path& root = workspace(static_cast<int>(state.range(0)));
  const auto languages = vireton::repo::detect_languages(root, kHost);
  double written = 0;
  for (auto _ : state) {
    vireton::tools::Vurori vurori = context(root);
    if (again) {
      vurori.baseline = vireton::tools::BaselineStatus::to_take_again(
          {{"calc.py", vireton::tools::OriginalFile{
                           .existed = true, .sha256 = {}, .text = std::string(kCalcBefore)}}});
    }
    const double before = disk_bytes();
    if (again) {
      vireton::tools::take_baseline_again(vurori, languages);
    } else {
      vireton::tools::capture_baseline(vurori, languages);
    }
    written += disk_bytes() - before;
    if (vurori.baseline.taken() == nullptr) {
      state.SkipWithError(vurori.baseline.why_not_compared().value_or("no baseline").c_str());
      return;
    }
    // The pytest tier is the suite the baseline runs.
    if (!vurori.baseline.taken()->baseline.tier_endings.contains(3)) {
      state.SkipWithError("Debian's python3 with pytest and mypy is needed (scripts/setup)");
      return;
    }
  }
  state.counters["disk_MiB"] =
      benchmark::Counter(written / (1 << 20), benchmark::Counter::kAvgIterations);
}

void BM_FirstRunsBaseline(benchmark::State& state) { run(state, false); }
void BM_ResumedBaselineTakenAgain(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_FirstRunsBaseline)
    ->ArgName("thousand_files")
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_ResumedBaselineTakenAgain)
    ->ArgName("thousand_files")
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
