#pragma once
// How tools read and write workspace files: staged texts first in a dry
// run, the attached editor next, the disk last; reads stamped and real
// writes recorded for undo in the edit history. Paths are absolute paths
// that the jail already approved.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vireton::tools {

struct ToolContext;

// The staged text when the path is staged (not stamped); else the editor's
// text when an editor is attached and gives one; else the disk's, which
// must be valid UTF-8. Texts from the editor or the disk are stamped.
// Throws the disk read's error ("reading {path}" over "No such file or
// directory", "file is not valid UTF-8", ...).
std::string read_workspace_file(const ToolContext& context, const std::filesystem::path& path);

// In a preview run, stages the text, unless the path is a folder or lies
// beneath a file (refused with the error a disk write would give, as
// such an entry could never be applied). Otherwise records the undo entry,
// hands the text to the editor when one is attached, and when the editor
// cannot take writes (or its connection is down) writes the disk (missing
// folders created), then stamps the text as the latest read. A write the
// editor took on and failed is thrown ("writing {path} through the editor"
// over its reason), the disk untouched. Either way a path whose real location lies in a protected
// folder is refused first, and nothing is staged or written.
void write_workspace_file(const ToolContext& context, const std::filesystem::path& path,
                          std::string_view text);

// Every staged (path, text), in path order; the overlay is unchanged.
std::vector<std::pair<std::filesystem::path, std::string>> staged_changes(
    const ToolContext& context);

// Writes every staged file to the disk (never through the editor), in path
// order, recording undo entries and stamps, then empties the overlay and
// returns the paths. At the first failure its error is thrown: files
// written before it stay written, and the overlay keeps every entry.
std::vector<std::filesystem::path> apply_all_staged(const ToolContext& context);

// Drops every staged text; the disk is untouched.
void discard_staged(const ToolContext& context);

}  // namespace vireton::tools
