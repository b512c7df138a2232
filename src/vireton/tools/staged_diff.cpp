#include "vireton/tools/staged_diff.h"

#include <algorithm>

#include <fmt/core.h>

#include "vireton/tools/diff/lines.h"
#include "vireton/tools/diff/unified.h"

namespace vireton::tools {

StagedDiff render_unified_diff(std::string_view display_path,
                               std::optional<std::string_view> old_text,
                               std::string_view new_text, std::uint64_t work_budget) {
  const std::vector<std::string_view> old_lines = diff::split_lines(old_text.value_or(""));
  const std::vector<std::string_view> new_lines = diff::split_lines(new_text);
  const diff::LineDiff line_diff = diff::diff_lines(old_lines, new_lines, work_budget);

  StagedDiff result;
  result.path = std::string(display_path);
  result.existed = old_text.has_value();
  for (const diff::Op& op : line_diff.ops) {
    if (op.kind == diff::OpKind::equal) continue;
    result.removed += op.old_end - op.old_begin;
    result.added += op.new_end - op.new_begin;
  }

  const std::vector<diff::Hunk> groups = diff::group_hunks(line_diff.ops);
  if (groups.empty()) return result;
  result.unified = old_text ? fmt::format("--- a/{}\n", display_path) : "--- /dev/null\n";
  result.unified += fmt::format("+++ b/{}\n", display_path);
  for (const diff::Hunk& group : groups) {
    diff::append_unified_hunk(result.unified, group, old_lines, new_lines);
    StagedHunk hunk;
    hunk.id = result.hunks.size();
    hunk.header = diff::hunk_header(group);
    hunk.body = diff::hunk_body(group, old_lines, new_lines);
    hunk.old_start = group.old_begin;
    hunk.old_count = group.old_end - group.old_begin;
    for (const diff::Op& op : group.ops) {
      if (op.kind != diff::OpKind::equal) {
        hunk.removed += op.old_end - op.old_begin;
        hunk.added += op.new_end - op.new_begin;
      }
    }
    hunk.new_lines.assign(new_lines.begin() + static_cast<std::ptrdiff_t>(group.new_begin),
                          new_lines.begin() + static_cast<std::ptrdiff_t>(group.new_end));
    result.hunks.push_back(std::move(hunk));
  }
  return result;
}

std::string render_diff_summary(std::span<const StagedDiff> diffs) {
  if (diffs.empty()) return "No changes proposed.";
  std::size_t added = 0;
  std::size_t removed = 0;
  for (const StagedDiff& d : diffs) {
    added += d.added;
    removed += d.removed;
  }
  std::string out = fmt::format("{} file(s) changed, +{} -{}\n\n", diffs.size(), added, removed);
  for (const StagedDiff& d : diffs) {
    out += fmt::format("  {}  +{} -{}{}\n", d.path, d.added, d.removed,
                       d.existed ? "" : " (new)");
  }
  out += '\n';
  for (const StagedDiff& d : diffs) {
    out += d.unified;
    out += '\n';
  }
  return out;
}

std::string apply_hunks(std::optional<std::string_view> old_text,
                        std::span<const StagedHunk> hunks, std::span<const std::size_t> ids) {
  const std::vector<std::string_view> old_lines = diff::split_lines(old_text.value_or(""));
  const std::size_t n = old_lines.size();
  std::string out;
  std::size_t cursor = 0;
  auto copy_old = [&](std::size_t end) {
    for (; cursor < end; ++cursor) out += old_lines[cursor];
  };
  for (const StagedHunk& hunk : hunks) {
    // Clamped, so hunks of some other text cannot read past the old lines.
    const std::size_t start = std::min(hunk.old_start, n);
    const std::size_t end = std::min(start + hunk.old_count, n);
    copy_old(std::max(start, cursor));
    if (std::find(ids.begin(), ids.end(), hunk.id) != ids.end()) {
      for (const std::string& line : hunk.new_lines) out += line;
    } else {
      copy_old(end);
    }
    cursor = std::max(cursor, end);
  }
  copy_old(n);
  return out;
}

}  // namespace vireton::tools
