/*
 * Turns staged texts into numbered diff hunks against the disk and writes chosen hunks back.
 * render_unified_diff does the comparison for both staged_diffs and apply_selected_hunks, and
 * apply_hunks rebuilds a text from the old lines and the hunks picked. The two functions that take
 * a context hold the overlay lock from start to end, disk reads included. Hunk ids are not stored
 * anywhere: applying renders the diff afresh, so an id means the same hunk only while the disk and
 * the staged text are as they were when it was shown.
 */
#include "vireton/tools/staged_diff.h"

#include <algorithm>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/lines.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/diff/lines.h"
#include "vireton/tools/diff/unified.h"
#include "vireton/tools/edit_history.h"
#include "vireton/tools/jail.h"
#include "vireton/tools/jailed_fs.h"
#include "vireton/tools/staging.h"
#include "vireton/tools/tool.h"

namespace vireton::tools {
namespace {

// The file's text on the disk, or nothing when it cannot be read as text.
std::optional<std::string> disk_text(const ToolContext& context,
                                     const std::filesystem::path& path) {
  try {
    std::string bytes = read_beneath(context.root, path);
    // Bytes that are not UTF-8 give the same answer as a failed read, so an empty result does not
    // prove that there is no file at the path.
    if (!utf8::is_valid(bytes)) return std::nullopt;
    return bytes;
  } catch (const Error&) {
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
}

}  // namespace

StagedDiff render_unified_diff(std::string_view display_path,
                               std::optional<std::string_view> old_text,
                               std::string_view new_text, std::uint64_t work_budget) {
  // The lines are views into the two texts, which must outlive this function's work; what the
  // hunks keep of them is copied into strings.
  const std::vector<std::string_view> old_lines = split_lines_keeping_ends(old_text.value_or(""));
  const std::vector<std::string_view> new_lines = split_lines_keeping_ends(new_text);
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
  // Without groups the unified text stays empty, but path and existed are already set:
  // staged_diffs needs existed to tell a new empty file from an unchanged one.
  if (groups.empty()) return result;
  result.unified = old_text ? fmt::format("--- a/{}\n", display_path) : "--- /dev/null\n";
  result.unified += fmt::format("+++ b/{}\n", display_path);
  for (const diff::Hunk& group : groups) {
    diff::append_unified_hunk(result.unified, group, old_lines, new_lines);
    StagedHunk hunk;
    // Taken before the push, so an id is also the hunk's index in result.hunks;
    // apply_selected_hunks relies on that.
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
    // The range includes the context lines. Replacing one line in mid-file with 3 context lines on
    // each side gives old_count 7 and 7 new_lines, though added and removed are both 1.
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
  const std::vector<std::string_view> old_lines = split_lines_keeping_ends(old_text.value_or(""));
  const std::size_t n = old_lines.size();
  std::vector<std::size_t> selected(ids.begin(), ids.end());
  // binary_search below needs sorted ids; the caller may give them in any order.
  std::sort(selected.begin(), selected.end());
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
    if (std::binary_search(selected.begin(), selected.end(), hunk.id)) {
      for (const std::string& line : hunk.new_lines) out += line;
    } else {
      copy_old(end);
    }
    // Steps over the old lines a selected hunk replaced. After a hunk left out, copy_old has
    // already brought the cursor here.
    cursor = std::max(cursor, end);
  }
  copy_old(n);
  return out;
}

std::vector<StagedDiff> staged_diffs(const ToolContext& context) {
  return context.staging->with_lock([&](StagingOverlay::Map& staged) {
    std::vector<StagedDiff> diffs;
    for (const auto& [path, text] : staged) {
      const std::optional<std::string> old_text = disk_text(context, path);
      StagedDiff d = render_unified_diff(display_workspace_path(context, path), old_text, text);
      // All three tests are needed: a missing file staged with empty text also has no added or
      // removed lines, and only existed keeps it in the list.
      if (d.added == 0 && d.removed == 0 && d.existed) continue;
      diffs.push_back(std::move(d));
    }
    return diffs;
  });
}

namespace {

// "sub/./a.py", "sub//a.py" and "sub/a.py/" name the file "sub/a.py": a
// "." component and the empty one a separator leaves do not count. ".."
// is kept: what it names depends on links.
std::vector<std::filesystem::path> significant_components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const std::filesystem::path& part : path) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

// Each selection reads the disk and renders the diff again, so a second selection of the same file
// sees what the first one wrote, and its ids count the hunks that are left by then.
std::vector<std::filesystem::path> apply_selected_hunks(
    const ToolContext& context, std::span<const HunkSelection> selections) {
  return context.staging->with_lock([&](StagingOverlay::Map& staged) {
    std::vector<std::filesystem::path> written;
    for (const HunkSelection& selection : selections) {
      // An absolute selection.path replaces the root in this join, so the full path shown for a
      // file outside the workspace still finds its entry.
      const std::vector<std::filesystem::path> wanted =
          significant_components(context.root / std::filesystem::path(selection.path));
      // The keys are compared by their significant components; the map's own lookup would treat
      // "sub/./a.py" and "sub/a.py" as different paths.
      const auto entry = std::find_if(staged.begin(), staged.end(), [&](const auto& item) {
        return significant_components(item.first) == wanted;
      });
      if (entry == staged.end()) continue;
      const std::filesystem::path path = entry->first;
      const std::string& staged_text = entry->second;
      const std::optional<std::string> old_text = disk_text(context, path);
      // Uses the default work budget, as staged_diffs does; another budget could split the same
      // texts into other hunks and shift the ids.
      const StagedDiff d = render_unified_diff(selection.path, old_text, staged_text);

      // Unknown ids and repeats count once at most.
      std::vector<char> chosen(d.hunks.size(), 0);
      for (std::size_t id : selection.hunks) {
        if (id < chosen.size()) chosen[id] = 1;
      }
      // Also true for a diff without hunks, such as a new file staged empty: it is then written
      // and leaves the overlay even when the selection lists no ids.
      const bool every = std::all_of(chosen.begin(), chosen.end(), [](char c) { return c != 0; });
      if (!old_text && !every) continue;

      // Every hunk: the staged text itself, so nothing of it can be lost
      // when the file leaves the overlay.
      const std::string text =
          every ? staged_text : apply_hunks(old_text, d.hunks, selection.hunks);
      // The order matters: a refused path must throw before anything is recorded or written, the
      // undo entry has to be taken while the old content is still on the disk, and the read stamp
      // must carry the text just written.
      check_not_protected(context.root, path, context.protected_names);
      context.history->record_before_write(path);
      write_beneath(context.root, path, text, true);
      context.history->record_read(path, text, ReadSource::disk);
      written.push_back(path);
      // Comes last because staged_text refers into this entry, and because a write that throws
      // must leave the file staged.
      if (every) staged.erase(entry);
    }
    return written;
  });
}

}  // namespace vireton::tools
