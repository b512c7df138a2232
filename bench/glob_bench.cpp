// Glob matching against hostile patterns (a workspace's ignore file, or a
// tool argument): the cost must stay about linear in pattern and path.

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "vireton/repo/ignore.h"

namespace {

vireton::repo::Glob compile(const std::string& pattern, bool path_pattern) {
  std::string error;
  auto glob = vireton::repo::Glob::compile(pattern, path_pattern, &error);
  if (!glob) std::abort();
  return *glob;
}

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A million-token pattern against a path of ordinary length.
void BM_GlobMillionStars(benchmark::State& state) {
  const auto glob = compile(repeated("*a", 500'000), false);
  const std::string path(100, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(glob.matches(path));
}
BENCHMARK(BM_GlobMillionStars)->Unit(benchmark::kMicrosecond);

// 100,000 "**/" in a row, then a name, against a deep path.
void BM_GlobDeepFolders(benchmark::State& state) {
  const auto glob = compile(repeated("**/", 100'000) + "x", true);
  const std::string path = repeated("d/", 50) + "y";
  for (auto _ : state) benchmark::DoNotOptimize(glob.matches(path));
}
BENCHMARK(BM_GlobDeepFolders)->Unit(benchmark::kMicrosecond);

// Stars between bytes over a long path: every star stays live.
void BM_GlobStarsOverLongPath(benchmark::State& state) {
  const auto glob = compile(repeated("*a", 200) + "b", false);
  const std::string path(4000, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(glob.matches(path));
}
BENCHMARK(BM_GlobStarsOverLongPath)->Unit(benchmark::kMicrosecond);

// An ordinary pattern, for scale.
void BM_GlobOrdinary(benchmark::State& state) {
  const auto glob = compile("src/**/test_*.rs", true);
  const std::string path = "src/a/b/c/test_walker.rs";
  for (auto _ : state) benchmark::DoNotOptimize(glob.matches(path));
}
BENCHMARK(BM_GlobOrdinary)->Unit(benchmark::kMicrosecond);

}  // namespace
