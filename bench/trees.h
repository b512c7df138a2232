#pragma once
// The source tree the whole-pass benchmarks read.

#include <cstdlib>
#include <filesystem>

namespace vireton::bench {

// VIRETON_BENCH_TREE, else Debian's Go 1.19 sources (golang-1.19-src).
inline std::filesystem::path go_tree() {
  if (const char* given = std::getenv("VIRETON_BENCH_TREE")) return given;
  return "/usr/share/go-1.19/src";
}

}  // namespace vireton::bench
