#pragma once
// Grouping an edit script into hunks with context, and the two ways a hunk
// is written: the unified text for people ("@@ -1 +1,2 @@", one number for a
// one-line range, the 0-based start for an empty one) and the hunk's own
// header ("@@ -1,1 +1,2 @@", always both numbers, starts counting from 1).

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/tools/diff/myers.h"

namespace vireton::tools::diff {

inline constexpr std::size_t kContextLines = 3;

// A group of runs that starts and ends with at most `context` unchanged
// lines and holds at least one change. The ranges are 0-based, half open.
struct Hunk {
  std::vector<Op> ops;
  std::size_t old_begin = 0;
  std::size_t old_end = 0;
  std::size_t new_begin = 0;
  std::size_t new_end = 0;
};

// A leading unchanged run is cut to its last `context` lines, a trailing one
// to its first; an unchanged run longer than twice `context` ends one hunk
// after `context` lines and starts the next `context` lines before its end.
// Identical texts give no hunks.
std::vector<Hunk> group_hunks(std::span<const Op> ops, std::size_t context = kContextLines);

// "-{}" / "+{}" range of the unified header: start counting from 1 alone for
// one line, "{start},{count}" otherwise, the 0-based start for no lines.
std::string unified_range(std::size_t begin, std::size_t count);

// "@@ -{} +{} @@" with unified ranges.
std::string unified_hunk_header(const Hunk& hunk);

// "@@ -{},{} +{},{} @@": both numbers, starts counting from 1 even when empty.
std::string hunk_header(const Hunk& hunk);

// The hunk as it appears in the unified text: its header line, then each
// line after its sign (" ", "-", "+"), deleted lines of a change before
// inserted ones. Every written line ends in "\n": a line ending in a lone
// "\r" gets one after it, and a line with no terminator is followed by
// "\n\\ No newline at end of file\n".
void append_unified_hunk(std::string& out, const Hunk& hunk,
                         std::span<const std::string_view> old_lines,
                         std::span<const std::string_view> new_lines);

// The hunk's body: each line after its sign with one trailing "\n" removed,
// then "\n"; no end-of-file marker.
std::string hunk_body(const Hunk& hunk, std::span<const std::string_view> old_lines,
                      std::span<const std::string_view> new_lines);

}  // namespace vireton::tools::diff
