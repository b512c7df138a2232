#pragma once
// Line differ: Myers' O((N+M)D) algorithm in linear space.
//
// Its work is bounded by a count, never by a clock, so the same two texts
// always give the same operations (and so the same hunk ids) on every run
// and machine. When the count passes the budget, the part of the texts not
// yet resolved is reported as one replacement per remaining region: still a
// correct edit script, only a coarser one.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vireton::tools::diff {

enum class OpKind : std::uint8_t { equal, remove, insert, replace };

// One run of the edit script: old lines [old_begin, old_end) become new
// lines [new_begin, new_end). Equal runs have the same length on both
// sides; remove runs have an empty new side, insert runs an empty old side.
struct Op {
  OpKind kind;
  std::size_t old_begin;
  std::size_t old_end;
  std::size_t new_begin;
  std::size_t new_end;

  friend bool operator==(const Op&, const Op&) = default;
};

// Work units: one per diagonal visited in the search plus one per pair of
// lines compared, a couple of nanoseconds each, so the default stops a
// pathological pair after a fraction of a second. Ordinary edits stay far
// below it: 1000 scattered edits in 100k lines cost about a million.
inline constexpr std::uint64_t kDefaultWorkBudget = 100'000'000;

struct LineDiff {
  // Adjacent runs covering both line lists in order; no two neighbours are
  // both equal, and changes between two equal runs form one run.
  std::vector<Op> ops;
  // The budget ran out and some regions were given up as whole replacements.
  bool coarse = false;
  // Work units spent.
  std::uint64_t work = 0;
};

// Lines compare byte for byte, terminators included. Without the budget
// running out the script is a shortest one (fewest lines removed plus
// inserted); which of several shortest scripts is the differ's choice, but
// it is always the same for the same input.
LineDiff diff_lines(std::span<const std::string_view> old_lines,
                    std::span<const std::string_view> new_lines,
                    std::uint64_t work_budget = kDefaultWorkBudget);

}  // namespace vireton::tools::diff
