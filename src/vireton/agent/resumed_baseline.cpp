#include "vireton/agent/resumed_baseline.h"

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/hash.h"
#include "vireton/base/interrupt.h"
#include "vireton/base/log.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/edit_history.h"
#include "vireton/tools/vurori/syntax.h"

namespace vireton::agent {
namespace {

constexpr std::string_view kBaselineLogTarget = "vireton::agent";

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
  std::filesystem::path normal = path.lexically_normal();
  if (normal.empty() || *normal.begin() == "..") return std::nullopt;
  return normal;
}

std::optional<std::string> digest_or_none(const tools::Vurori& ladder,
                                          const tools::OriginalFiles& undone) {
  try {
    return tools::workspace_digest(ladder.root, ladder.env, undone);
  } catch (const Error& e) {
    log::warn(kBaselineLogTarget,
              fmt::format("the workspace could not be walked for its digest: {}", e.alternate()));
    return std::nullopt;
  }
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
  for (const auto& [path, original] : executor.vurori.originals) {
    if (wanted.contains(path)) out.emplace(path, original);
  }
  if (const auto& history = executor.tool_context.history) {
    const std::map<std::string, std::uint64_t> marks = history->checkpoints();
    const auto mission = marks.find("mission");
    const std::vector<tools::UndoEntry> log = history->undo_log();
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

bool settle_baseline_workspace(Zorid& executor, const CancelToken* cancel) {
  VuroriState& state = executor.vurori;
  tools::Vurori& ladder = state.ladder;
  if (!state.check_resumed_baseline) {
    // Only a later process asks what the baseline was taken on.
    if (executor.policy_identity) state.baseline_digest = digest_or_none(ladder, {});
    return false;
  }
  const tools::OriginalFiles originals = mission_originals(executor);
  const std::optional<std::string> now = digest_or_none(ladder, originals);
  if (!now || now != state.baseline_digest) {
    // Nothing to compare with (a changed file's digest before the mission
    // is not known) is said as such, not as a change.
    const std::string_view what =
        now ? "the workspace changed outside the mission since its baseline was taken"
            : "the workspace could not be compared with the one its baseline was taken on";
    log::info(kBaselineLogTarget,
              fmt::format("{}; taking it again on a copy with the mission's changes undone", what));
    try {
      tools::capture_baseline_undone(ladder, executor.symbols.languages(), originals, cancel);
      state.baseline_digest = now;
    } catch (const Error& e) {
      // Cancelled: the run ends through its cancelled halt, and its
      // checkpoint keeps the baseline for the next run to check.
      std::shared_ptr<const CancelToken> hold;
      const CancelToken* token = interrupt::given_or_foreground(cancel, hold);
      if (token != nullptr && token->cancelled()) return true;
      ladder.baseline.reset();
      ladder.census.reset();
      ladder.baseline_lost = true;
      ladder.baseline_lost_reason =
          fmt::format("{}, which could not be taken again: {}", what, e.alternate());
      state.baseline_digest.reset();
    }
  }
  state.check_resumed_baseline = false;
  ladder.baseline_taken = true;
  return true;
}

}  // namespace vireton::agent
