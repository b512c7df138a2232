// Grading's copies of a case the agent filled with many small files: the
// copy of the case folder made once the agent is done, the grading folder
// built from it, and the count of changed files, for a case of 1,000,
// 20,000 and 100,000 empty files beside its code and tests.
//
// And the CPU time of `vireton eval` over one and three cases (the
// built-in one under ids of their own, its agent replayed: the fix, a full
// verification, done), with each run in a world of its own and without:
// the program's own time and that of everything it started (grading's
// interpreter probe and the warming of mypy's cache, once; per case the
// verifier's mypy and pytest runs before the change, after it and at the
// end, and grading's pytest runs), with the wall time as a counter beside
// it. Half the difference between the two is what one case costs. One
// run before the timed ones fills what the user's cache folder keeps
// between evals, as for a user who runs evals again and again. VIRETON_BIN
// names another build of the program to time, to set two side by side.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "children_cpu.h"
#include "vireton/base/env.h"
#include "vireton/base/process.h"
#include "vireton/base/temp_dir.h"
#include "vireton/engine/conversation.h"
#include "vireton/engine/prompt_fallback.h"
#include "vireton/eval/grading.h"
#include "vireton/eval/suite.h"

namespace vireton::bench {
const char* binary_path();
}  // namespace vireton::bench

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

// The replies of the case's planner, its agent and the judge that ends
// each full verification, as a replay trace: each reply's fenced calls
// become tool calls.
std::string replayed_agent() {
  const std::string fence = "```";
  const std::string verdict =
      fence + "json\n{\"tool\": \"submit_verdict\", \"input\": {\"passed\": true, "
              "\"reason\": \"It does what was asked.\"}}\n" +
      fence + "\n";
  const std::string texts[] = {
      "1. Make mean of an empty list return 0",
      "Fixing.\n" + fence +
          "json\n{\"tool\": \"edit_file\", \"input\": {\"path\": \"stats.py\", "
          "\"old_string\": \"return sum(xs) / len(xs)\", "
          "\"new_string\": \"return sum(xs) / len(xs) if xs else 0\"}}\n" +
          fence + "\n" + fence + "json\n{\"tool\": \"verify\", \"input\": {\"full\": true}}\n" +
          fence + "\n",
      verdict, "mean([]) now returns 0.", verdict};
  std::string trace;
  for (const std::string& text : texts) {
    vireton::engine::Response response = vireton::engine::Response::from_text(text);
    vireton::engine::parse_fenced_tool_calls(response);
    trace += R"({"event":"exchange","response":)" + vireton::engine::write_response(response) +
             "}\n";
  }
  return trace;
}

void EvalCaseCpu(benchmark::State& state) {
  const bool worlds = state.range(0) != 0;
  const auto cases = static_cast<int>(state.range(1));
  const vireton::fs::TempDir dir =
      vireton::fs::TempDir::create(vireton::process_env(), "vireton-eval-bench");
  const fsys::path workspace = dir.path() / "workspace";
  const fsys::path tmp = dir.path() / "tmp";
  fsys::create_directories(workspace);
  fsys::create_directories(tmp);
  const fsys::path replay = dir.path() / "replay.jsonl";
  std::ofstream(replay, std::ios::binary) << replayed_agent();
  // The built-in case, as many times as asked under ids of their own.
  nlohmann::json suite = nlohmann::json::array();
  for (int i = 0; i < cases; ++i) {
    nlohmann::json c = nlohmann::json::parse(vireton::eval::kBuiltinSuiteText)[0];
    c["id"] = fmt::format("mean-empty-{}", i);
    suite.push_back(std::move(c));
  }
  const fsys::path suite_file = dir.path() / "cases.json";
  std::ofstream(suite_file, std::ios::binary) << suite.dump();
  vireton::process::Command command;
  const char* other = std::getenv("VIRETON_BIN");
  command.program = other != nullptr && *other != '\0' ? other : vireton::bench::binary_path();
  command.args = {"--workspace", workspace.string(), "eval",         "--cases",
                  suite_file.string(),  "--replay-responses", replay.string()};
  command.env = {{"PATH", "/usr/bin:/bin"},
                 {"HOME", workspace.string()},
                 {"TMPDIR", tmp.string()},
                 {"VIRETON_HARNESS_COMMIT", "bench"}};
  if (!worlds) command.env.emplace_back("VIRETON_TEST_REFUSE_NAMESPACES", "1");
  command.timeout = std::chrono::minutes(5);
  const std::string passed = fmt::format("\n{0}/{0} passed\n", cases);
  if (const vireton::process::Outcome warm = vireton::process::run(command);
      warm.out.find(passed) == std::string::npos) {
    state.SkipWithError(("the case did not pass: " + warm.out + warm.err).c_str());
    return;
  }
  double wall = 0;
  for (auto _ : state) {
    const double cpu_before = vireton::bench::children_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const vireton::process::Outcome out = vireton::process::run(command);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(vireton::bench::children_cpu_seconds() - cpu_before);
    if (out.out.find(passed) == std::string::npos) {
      state.SkipWithError(("the case did not pass: " + out.out + out.err).c_str());
      return;
    }
  }
  state.counters["wall_s"] = benchmark::Counter(wall, benchmark::Counter::kAvgIterations);
}
BENCHMARK(EvalCaseCpu)
    ->ArgNames({"worlds", "cases"})
    ->Args({1, 1})
    ->Args({1, 3})
    ->Args({0, 1})
    ->Args({0, 3})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
