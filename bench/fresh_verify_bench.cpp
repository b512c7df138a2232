// `vireton verify` in a fresh process on a Python project whose caches the
// user's cache folder keeps from an earlier process, beside the project's
// own mypy and pytest with their own caches, run as a developer runs them
// (`python3 -m mypy FILES`, `python3 -m pytest -q`). Both pay their cold
// start once, before the timed iterations. The time counted is the
// children's user and system time; the wall time is a counter beside it.
// Run side by side in one sitting: the goal is a verify within 1.3 times
// the project's own tools.
//
// Argument: the number of the project's tests (1: the calc project of the
// tests; more: one module and test files of 100 tests each).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "children_cpu.h"
#include "vireton/base/env.h"
#include "vireton/base/error.h"
#include "vireton/base/process.h"
#include "vireton/base/temp_dir.h"

namespace vireton::bench {
const char* binary_path();
}

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";

void write(const stdfs::path& file, const std::string& text) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The project's Python files, for mypy.
std::vector<std::string> write_project(const stdfs::path& root, int tests) {
  write(root / "pyproject.toml", "[project]\nname = \"bench\"\n");
  write(root / "calc.py", "def add(a: int, b: int) -> int:\n    return a + b\n");
  std::vector<std::string> files = {"calc.py"};
  if (tests == 1) {
    write(root / "test_calc.py",
          "from calc import add\n\n\ndef test_add() -> None:\n    assert add(2, 3) == 5\n");
    files.emplace_back("test_calc.py");
    return files;
  }
  for (int file = 0; file * 100 < tests; ++file) {
    std::string text = "from calc import add\n";
    for (int t = file * 100; t < std::min(tests, file * 100 + 100); ++t) {
      text += fmt::format("\n\ndef test_add_{0}() -> None:\n    assert add({0}, 1) == {1}\n", t,
                          t + 1);
    }
    const std::string name = fmt::format("test_calc_{}.py", file);
    write(root / name, text);
    files.push_back(name);
  }
  return files;
}

bool run_in(const stdfs::path& cwd, const std::string& program, std::vector<std::string> args,
            vireton::process::Environment env) {
  vireton::process::Command command;
  command.program = program;
  command.args = std::move(args);
  command.cwd = cwd;
  command.env = std::move(env);
  command.timeout = std::chrono::milliseconds(300'000);
  return vireton::process::run(command).exit_code == 0;
}

bool have_python_tools() {
  return stdfs::exists(kPython) &&
         run_in("/", kPython, {"-c", "import pytest, mypy"}, {{"PATH", "/usr/bin:/bin"}});
}

// Times `round` (true when it passed), once untimed first.
template <typename Round>
void time_rounds(benchmark::State& state, Round round) {
  if (!round()) {
    state.SkipWithError("the project does not pass");
    return;
  }
  double wall = 0;
  for (auto _ : state) {
    const double cpu_before = vireton::bench::children_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const bool passed = round();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(vireton::bench::children_cpu_seconds() - cpu_before);
    if (!passed) {
      state.SkipWithError("the project does not pass");
      return;
    }
  }
  state.counters["wall_s"] = benchmark::Counter(wall, benchmark::Counter::kAvgIterations);
}

// Both benchmarks' projects and rounds.
void projects(benchmark::internal::Benchmark* b) {
  b->ArgName("tests")->Arg(1)->Arg(500)->Iterations(5)->UseManualTime()->Unit(
      benchmark::kMillisecond);
}

// A folder holding the project (its files for mypy in `files`), whose
// HOME it is too; empty when none can be made or Python's tools are
// missing, the benchmark skipped.
vireton::fs::TempDir bench_project(benchmark::State& state, std::vector<std::string>& files) {
  if (!have_python_tools()) {
    state.SkipWithError("Debian's python3 with pytest and mypy is needed (scripts/setup)");
    return {};
  }
  try {
    vireton::fs::TempDir root =
        vireton::fs::TempDir::create(vireton::process_env(), "vireton-fresh-verify-bench");
    files = write_project(root.path() / "project", static_cast<int>(state.range(0)));
    return root;
  } catch (const vireton::Error& e) {
    state.SkipWithError(e.what());
    return {};
  }
}

void BM_VerifyInAFreshProcess(benchmark::State& state) {
  std::vector<std::string> files;
  const vireton::fs::TempDir root = bench_project(state, files);
  if (!root) return;
  const stdfs::path project = root.path() / "project";
  const vireton::process::Environment env = {{"PATH", "/usr/bin:/bin"},
                                             {"HOME", root.path().string()},
                                             {"NO_COLOR", "1"}};
  time_rounds(state, [&] {
    return run_in(project, vireton::bench::binary_path(),
                  {"--workspace", project.string(), "verify"}, env);
  });
}
BENCHMARK(BM_VerifyInAFreshProcess)->Apply(projects);

void BM_TheProjectsOwnMypyAndPytest(benchmark::State& state) {
  std::vector<std::string> mypy = {"-m", "mypy"};
  std::vector<std::string> files;
  const vireton::fs::TempDir root = bench_project(state, files);
  if (!root) return;
  const stdfs::path project = root.path() / "project";
  mypy.insert(mypy.end(), files.begin(), files.end());
  const vireton::process::Environment env = {{"PATH", "/usr/bin:/bin"},
                                             {"HOME", root.path().string()}};
  time_rounds(state, [&] {
    return run_in(project, kPython, mypy, env) &&
           run_in(project, kPython, {"-m", "pytest", "-q"}, env);
  });
}
BENCHMARK(BM_TheProjectsOwnMypyAndPytest)->Apply(projects);

}  // namespace
