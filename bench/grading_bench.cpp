// Grading's copies of a case the agent filled with many small files: the
// copy of the case folder made once the agent is done, the grading folder
// built from it, and the count of changed files, for a case of 1,000,
// 20,000 and 100,000 empty files beside its code and tests.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "vireton/base/env.h"
#include "vireton/base/temp_dir.h"
#include "vireton/eval/grading.h"

namespace {

namespace fsys = std::filesystem;
using vireton::eval::EvalCase;

EvalCase mean_case() {
  EvalCase c;
  c.id = "mean";
  c.files = {{"stats.py", "def mean(xs):\n    return sum(xs) / len(xs)\n"},
             {"tests/test_stats.py",
              "from stats import mean\n\ndef test_empty():\n    assert mean([]) == 0\n"}};
  c.fail_to_pass = {"tests/test_stats.py::test_empty"};
  c.expected_action = "edit";
  return c;
}

void GradingCopies(benchmark::State& state) {
  const auto files = static_cast<int>(state.range(0));
  const vireton::fs::TempDir dir =
      vireton::fs::TempDir::create(vireton::process_env(), "vireton-grading-bench");
  const fsys::path& root = dir.path();
  const EvalCase c = mean_case();
  const fsys::path workspace = root / "workspace";
  vireton::eval::write_case_files(c, workspace);
  fsys::create_directories(workspace / "notes");
  for (int i = 0; i < files; ++i) {
    std::ofstream(workspace / "notes" / fmt::format("note{}.txt", i)).close();
  }
  vireton::eval::GradingPython python;
  python.reserved_modules = {"pytest", "_pytest", "pickle", "org"};
  python.installed_modules = {"pytest", "_pytest", "pickle"};
  for (auto _ : state) {
    vireton::eval::copy_case_folder(workspace, root / "left");
    const std::optional<vireton::eval::Tamper> tamper =
        vireton::eval::prepare_grading_folder(c, root / "left", root / "grading", python);
    benchmark::DoNotOptimize(tamper);
    benchmark::DoNotOptimize(vireton::eval::count_changed_files(c, root / "left"));
    state.PauseTiming();
    fsys::remove_all(root / "left");
    fsys::remove_all(root / "grading");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * files);
}
BENCHMARK(GradingCopies)->Arg(1'000)->Arg(20'000)->Arg(100'000)->Iterations(2)->Unit(
    benchmark::kMillisecond);

}  // namespace
