// Diffing large texts: 100k-line files with scattered edits (the common
// case), a pair with no line in common, and a pathological pair of repeated
// lines that runs the search into its work budget.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "vireton/base/lines.h"
#include "vireton/tools/diff/lines.h"
#include "vireton/tools/diff/myers.h"
#include "vireton/tools/staged_diff.h"

namespace diff = vireton::tools::diff;
using vireton::tools::apply_hunks;
using vireton::tools::render_unified_diff;
using vireton::tools::StagedDiff;

namespace {

// Source-like lines: mostly distinct, with the blank lines and closing
// braces that real files repeat.
std::vector<std::string> source_lines(std::size_t n) {
  std::vector<std::string> lines;
  lines.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch (i % 8) {
      case 6:
        lines.push_back("    }\n");
        break;
      case 7:
        lines.push_back("\n");
        break;
      default:
        lines.push_back(fmt::format("    let value_{} = compute({}, {});\n", i, i % 97, i % 13));
    }
  }
  return lines;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

// `edits` changes at random places: a line replaced, removed, or two added.
std::string edited(std::vector<std::string> lines, std::size_t edits, std::uint32_t seed) {
  std::mt19937 rng(seed);
  for (std::size_t e = 0; e < edits; ++e) {
    const std::size_t at = rng() % lines.size();
    switch (rng() % 3) {
      case 0:
        lines[at] = fmt::format("    changed_{}();\n", e);
        break;
      case 1:
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      default:
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at),
                     {fmt::format("    added_{}();\n", e), "\n"});
        break;
    }
  }
  return join(lines);
}

void run_diff(benchmark::State& state, const std::string& old_text, const std::string& new_text,
              std::uint64_t budget = diff::kDefaultWorkBudget) {
  const auto a = vireton::split_lines_keeping_ends(old_text);
  const auto b = vireton::split_lines_keeping_ends(new_text);
  diff::LineDiff last;
  for (auto _ : state) {
    last = diff::diff_lines(a, b, budget);
    benchmark::DoNotOptimize(last.ops.data());
  }
  state.counters["lines"] = static_cast<double>(a.size() + b.size());
  state.counters["ops"] = static_cast<double>(last.ops.size());
  state.counters["work"] = static_cast<double>(last.work);
  state.counters["coarse"] = last.coarse ? 1 : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(old_text.size() + new_text.size()));
}

void BM_DiffScatteredEdits(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::size_t edits = static_cast<std::size_t>(state.range(1));
  const auto lines = source_lines(n);
  const std::string old_text = join(lines);
  const std::string new_text = edited(lines, edits, 1);
  run_diff(state, old_text, new_text);
}
BENCHMARK(BM_DiffScatteredEdits)
    ->Args({100'000, 10})
    ->Args({100'000, 100})
    ->Args({100'000, 1000})
    ->Args({100'000, 10'000})
    ->Unit(benchmark::kMillisecond);

// The whole path an operator sees: split, diff, hunks and unified text,
// then applying every hunk.
void BM_RenderAndApplyScatteredEdits(benchmark::State& state) {
  const auto lines = source_lines(100'000);
  const std::string old_text = join(lines);
  const std::string new_text = edited(lines, static_cast<std::size_t>(state.range(0)), 2);
  std::size_t hunks = 0;
  for (auto _ : state) {
    const StagedDiff d = render_unified_diff("src/big.rs", old_text, new_text);
    std::vector<std::size_t> all;
    for (const auto& h : d.hunks) all.push_back(h.id);
    const std::string applied = apply_hunks(old_text, d.hunks, all);
    if (applied != new_text) state.SkipWithError("applying every hunk lost the staged text");
    hunks = d.hunks.size();
  }
  state.counters["hunks"] = static_cast<double>(hunks);
}
BENCHMARK(BM_RenderAndApplyScatteredEdits)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_DiffNothingInCommon(benchmark::State& state) {
  std::string old_text;
  std::string new_text;
  for (int i = 0; i < 100'000; ++i) {
    old_text += fmt::format("old {}\n", i);
    new_text += fmt::format("new {}\n", i);
  }
  run_diff(state, old_text, new_text);
}
BENCHMARK(BM_DiffNothingInCommon)->Unit(benchmark::kMillisecond);

// Few distinct lines in two different orders: a long search with many ties.
// With the default budget this is where the count stops it.
void BM_DiffPathological(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string old_text;
  std::string new_text;
  for (int i = 0; i < n; ++i) {
    old_text += fmt::format("{}\n", (i * 3) % 11);
    new_text += fmt::format("{}\n", (i * 7) % 13);
  }
  run_diff(state, old_text, new_text);
}
BENCHMARK(BM_DiffPathological)->Arg(2'000)->Arg(20'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
