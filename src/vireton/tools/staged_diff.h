#pragma once
// Staged files shown as unified diffs against the disk, with numbered hunks
// that an operator can apply one by one; the rest stays staged.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/tools/diff/myers.h"

namespace vireton::tools {

struct ToolContext;

struct StagedHunk {
  // Position in the diff's hunk list, from 0.
  std::size_t id = 0;
  // "@@ -{},{} +{},{} @@", starts counting from 1 even for an empty range.
  std::string header;
  // " {}\n", "-{}\n" or "+{}\n" per line, the line's own trailing "\n" removed.
  std::string body;
  std::size_t added = 0;
  std::size_t removed = 0;
  // The old lines the hunk covers: 0-based start and count.
  std::size_t old_start = 0;
  std::size_t old_count = 0;
  // What replaces that region when the hunk is applied: the new side's
  // unchanged and inserted lines, each with its own terminator, so that
  // applying every hunk gives back the new text byte for byte.
  std::vector<std::string> new_lines;

  bool operator==(const StagedHunk&) const = default;
};

struct StagedDiff {
  // Relative to the workspace root (the full path when outside it).
  std::string path;
  // Empty when the texts do not differ.
  std::string unified;
  std::vector<StagedHunk> hunks;
  // Inserted and deleted lines of the whole diff.
  std::size_t added = 0;
  std::size_t removed = 0;
  // The old text was there (false for a new or unreadable file).
  bool existed = false;

  bool operator==(const StagedDiff&) const = default;
};

// An operator's choice of hunks of one file.
struct HunkSelection {
  // A StagedDiff path.
  std::string path;
  std::vector<std::size_t> hunks;

  bool operator==(const HunkSelection&) const = default;
};

// The diff of `old_text` (absent: the file does not exist) to `new_text`,
// shown under `display_path` ("a/{}", "b/{}"; "/dev/null" for an absent old
// text). Hunks carry 3 lines of context. The work budget only matters for
// pathological pairs (see diff::diff_lines); past it the diff is coarser
// but still exact when applied.
StagedDiff render_unified_diff(std::string_view display_path,
                               std::optional<std::string_view> old_text,
                               std::string_view new_text,
                               std::uint64_t work_budget = diff::kDefaultWorkBudget);

// The review text: "No changes proposed." for no diffs; otherwise a count
// line, one line per file and every unified diff.
std::string render_diff_summary(std::span<const StagedDiff> diffs);

// `old_text` with the selected hunks (of a diff of that same old text)
// applied and the others left as they were. Lines keep their own
// terminators, so selecting every hunk gives the diff's new text exactly
// and selecting none gives the old text. Ids that name no hunk are
// ignored; an id given twice counts once.
std::string apply_hunks(std::optional<std::string_view> old_text,
                        std::span<const StagedHunk> hunks, std::span<const std::size_t> ids);

// The diff of every staged file against its disk text, in path order, with
// the overlay locked throughout. A disk text that cannot be read (missing,
// unreadable, not UTF-8) counts as absent. Files staged with their disk
// text are left out; a new file staged empty is kept, with no hunks, so
// that its creation is not hidden from review.
std::vector<StagedDiff> staged_diffs(const ToolContext& context);

// Writes the chosen hunks of each selection's file to the disk (never
// through the editor), with undo entries and read stamps, holding the
// overlay lock throughout; returns the written paths (absolute), in
// selection order. The hunk ids refer to the diff between the disk as it
// is now and the staged text. A file with every hunk chosen gets exactly
// its staged text and leaves the overlay; otherwise it stays staged and
// its next diff shows the hunks not yet applied. Selections of paths not
// staged are skipped, as is a file whose disk text cannot be read when its
// one hunk is not chosen (writing would replace what is there with
// nothing). The first failure to write is thrown; selections before it
// stay written and their overlay changes stand.
std::vector<std::filesystem::path> apply_selected_hunks(const ToolContext& context,
                                                        std::span<const HunkSelection> selections);

}  // namespace vireton::tools
