#pragma once
// Network-like cuts of a recorded body for the stream readers' benchmarks.

#include <algorithm>
#include <cstddef>
#include <random>
#include <vector>

namespace vireton::bench {

// Piece lengths of 1 to 100 bytes covering `total`, from a fixed seed.
inline std::vector<std::size_t> piece_sizes(std::size_t total) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> len(1, 100);
  std::vector<std::size_t> sizes;
  for (std::size_t at = 0; at < total;) {
    const std::size_t n = std::min(len(rng), total - at);
    sizes.push_back(n);
    at += n;
  }
  return sizes;
}

}  // namespace vireton::bench
