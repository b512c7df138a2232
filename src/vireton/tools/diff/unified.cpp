/*
 * Turns an edit script of equal and changed runs into hunks, then writes a hunk as text.
 * group_hunks trims and splits the runs and hands each collected group to close_hunk; the writers
 * take the finished hunk together with the line arrays its ranges index into. Both writers walk
 * the lines through for_each_line, so they agree on signs and order and differ only in how they
 * finish a line.
 */
#include "vireton/tools/diff/unified.h"

#include <algorithm>

#include <fmt/core.h>

#include "vireton/tools/diff/lines.h"

namespace vireton::tools::diff {
namespace {

// Needs at least one run, because the outer bounds come from the first and last. They are read
// before the move empties the vector.
Hunk close_hunk(std::vector<Op> ops) {
  Hunk hunk;
  hunk.old_begin = ops.front().old_begin;
  hunk.new_begin = ops.front().new_begin;
  hunk.old_end = ops.back().old_end;
  hunk.new_end = ops.back().new_end;
  hunk.ops = std::move(ops);
  return hunk;
}

bool has_change(const std::vector<Op>& ops) {
  return std::any_of(ops.begin(), ops.end(),
                     [](const Op& op) { return op.kind != OpKind::equal; });
}

// Calls emit(sign, line) for each line of the hunk in display order.
template <typename Emit>
void for_each_line(const Hunk& hunk, std::span<const std::string_view> old_lines,
                   std::span<const std::string_view> new_lines, Emit emit) {
  for (const Op& op : hunk.ops) {
    if (op.kind == OpKind::equal) {
      for (std::size_t i = op.old_begin; i < op.old_end; ++i) emit(' ', old_lines[i]);
      continue;
    }
    // A pure insertion has an empty old range and a pure deletion an empty new one, so one of
    // these loops then does nothing.
    for (std::size_t i = op.old_begin; i < op.old_end; ++i) emit('-', old_lines[i]);
    for (std::size_t j = op.new_begin; j < op.new_end; ++j) emit('+', new_lines[j]);
  }
}

}  // namespace

std::vector<Hunk> group_hunks(std::span<const Op> ops, std::size_t context) {
  std::vector<Hunk> hunks;
  std::vector<Op> group;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    Op op = ops[i];
    if (op.kind == OpKind::equal) {
      // Leading context: the last lines of the first run; trailing: the
      // first lines of the last run.
      if (i == 0 && op.old_end - op.old_begin > context) {
        const std::size_t cut = op.old_end - op.old_begin - context;
        op.old_begin += cut;
        op.new_begin += cut;
      }
      if (i + 1 == ops.size() && op.old_end - op.old_begin > context) {
        op.old_end = op.old_begin + context;
        op.new_end = op.new_begin + context;
      }
      // With context 3, a middle run 10 to 20 closes the hunk with 10 to 13 and opens the next
      // with 17 to 20. A run of exactly 6 stays whole, as nothing would be left out between the
      // two contexts.
      if (op.old_end - op.old_begin > 2 * context) {
        group.push_back(Op{OpKind::equal, op.old_begin, op.old_begin + context, op.new_begin,
                           op.new_begin + context});
        if (has_change(group)) hunks.push_back(close_hunk(std::move(group)));
        // A group without a change was not moved away, and a moved-from vector has no promised
        // contents, so it is emptied in both cases.
        group.clear();
        op.old_begin = op.old_end - context;
        op.new_begin = op.new_end - context;
      }
    }
    // With context 0 a trimmed equal run has no lines left; skipping it keeps empty runs out of
    // the hunk.
    if (op.old_begin == op.old_end && op.new_begin == op.new_end) continue;
    group.push_back(op);
  }
  if (!group.empty() && has_change(group)) hunks.push_back(close_hunk(std::move(group)));
  return hunks;
}

// For begin 4, a count of 1 gives "5", a count of 3 gives "5,3" and a count of 0 gives "4,0".
std::string unified_range(std::size_t begin, std::size_t count) {
  if (count == 1) return fmt::format("{}", begin + 1);
  if (count == 0) return fmt::format("{},0", begin);
  return fmt::format("{},{}", begin + 1, count);
}

std::string unified_hunk_header(const Hunk& hunk) {
  return fmt::format("@@ -{} +{} @@", unified_range(hunk.old_begin, hunk.old_end - hunk.old_begin),
                     unified_range(hunk.new_begin, hunk.new_end - hunk.new_begin));
}

// An empty range at the very start reads "1,0" here, where unified_range gives "0,0", so the two
// headers are not interchangeable.
std::string hunk_header(const Hunk& hunk) {
  return fmt::format("@@ -{},{} +{},{} @@", hunk.old_begin + 1, hunk.old_end - hunk.old_begin,
                     hunk.new_begin + 1, hunk.new_end - hunk.new_begin);
}

void append_unified_hunk(std::string& out, const Hunk& hunk,
                         std::span<const std::string_view> old_lines,
                         std::span<const std::string_view> new_lines) {
  out += unified_hunk_header(hunk);
  out += '\n';
  for_each_line(hunk, old_lines, new_lines, [&](char sign, std::string_view line) {
    out += sign;
    out += line;
    if (!has_terminator(line)) {
      // The first line feed ends the text line itself, which has none of its own; the marker then
      // stands on a separate line.
      out += "\n\\ No newline at end of file\n";
    } else if (line.back() == '\r') {
      // A lone carriage return would let the next diff line overwrite this
      // one on a terminal and hide it from anything reading lines.
      out += '\n';
    }
  });
}

std::string hunk_body(const Hunk& hunk, std::span<const std::string_view> old_lines,
                      std::span<const std::string_view> new_lines) {
  std::string body;
  for_each_line(hunk, old_lines, new_lines, [&](char sign, std::string_view line) {
    body += sign;
    // Removing the feed and adding it back makes a last line look the same in the body with or
    // without a terminator.
    body += without_line_feed(line);
    body += '\n';
  });
  return body;
}

}  // namespace vireton::tools::diff
