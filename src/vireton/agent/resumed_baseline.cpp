/*
 * Rebuilds, for the executor's changed files, what each held before the mission touched it. Paths
 * are first brought to one form relative to the root, so that the changed set, the ladder's kept
 * originals and the edit history can be matched; the sources are then asked in that order of
 * trust, and the first answer for a path stands.
 */
#include "vireton/agent/resumed_baseline.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vireton/base/hash.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/edit_history.h"
#include "vireton/tools/vurori/syntax.h"

namespace vireton::agent {
namespace {

// No previous content means the write created the file.
tools::OriginalFile original_of(const std::optional<std::string>& previous) {
  if (!previous) return tools::OriginalFile{.existed = false, .sha256 = {}, .text = {}};
  tools::OriginalFile original{.existed = true, .sha256 = sha256_hex(*previous), .text = {}};
  if (utf8::is_valid(*previous)) original.text = *previous;
  return original;
}

// `path` relative to the root, as the changed set and the edit history
// hold it (absolute beneath the root, or already relative).
std::optional<std::filesystem::path> relative_to(const std::filesystem::path& root,
                                                 const std::filesystem::path& path) {
  if (path.is_absolute()) return tools::path_under_root(root, path);
  // Purely lexical: "src/../a.cpp" becomes "a.cpp", while "../a.cpp" still climbs out of the root
  // and is refused.
  std::filesystem::path normal = path.lexically_normal();
  if (normal.empty() || *normal.begin() == "..") return std::nullopt;
  return normal;
}

}  // namespace

tools::OriginalFiles mission_originals(const Zorid& executor) {
  const std::filesystem::path& root = executor.tool_context.root;
  std::set<std::filesystem::path, repo::PathComponentLess> wanted;
  for (const std::filesystem::path& path : executor.changed) {
    std::optional<std::filesystem::path> relative = relative_to(root, path);
    if (relative) wanted.insert(std::move(*relative));
  }
  tools::OriginalFiles out;
  for (const auto& [path, original] : executor.vurori.ladder.baseline.originals()) {
    // Kept originals go in first because they reach further back than this process's edit history.
    if (wanted.contains(path)) out.emplace(path, original);
  }
  if (const auto& history = executor.tool_context.history) {
    const std::map<std::string, std::uint64_t> marks = history->checkpoints();
    const auto mission = marks.find("mission");
    const std::vector<tools::UndoEntry> log = history->undo_log();
    // Starts at the log position that execute_planned marked as "mission", or at the beginning
    // without that mark. If entries 4 and 7 both wrote a file, entry 4 supplies its original and
    // `contains` skips entry 7.
    for (std::size_t i = mission == marks.end() ? 0 : mission->second; i < log.size(); ++i) {
      std::optional<std::filesystem::path> relative = relative_to(root, log[i].path);
      if (!relative || !wanted.contains(*relative) || out.contains(*relative)) continue;
      out.emplace(std::move(*relative), original_of(log[i].previous));
    }
  }
  // Changed by no write the history could record (a file it could not
  // read first).
  for (const std::filesystem::path& path : wanted) {
    out.try_emplace(path, tools::OriginalFile{.existed = true, .sha256 = {}, .text = {}});
  }
  return out;
}

}  // namespace vireton::agent
