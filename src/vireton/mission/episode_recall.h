#pragma once
// Recall of past episodes into a prompt: the episodes whose tasks share the
// most words with the current task, as a short warning for the model.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/mission/episode.h"

namespace vireton::mission {

// The heading of every recall text.
inline constexpr std::string_view kRecallHeading =
    "Previously failed in this workspace \u2014 do not retry these without new evidence:";
// A longer recall text keeps this many bytes and gains "\n[truncated]".
inline constexpr std::size_t kRecallTextLimit = 1500;
// How many episodes a prompt's recall shows at most.
inline constexpr std::size_t kRecallLimit = 8;

// The distinct words of `text`: maximal runs of ASCII letters and digits of
// two characters or more, lower-cased. Everything else separates words.
std::set<std::string> word_set(std::string_view text);

// At most `limit` copies of the log's episodes, most related to `query`
// first: by the number of the episode task's words found in the query's
// word set, then the later episode first; each attempt id, hypothesis
// (signature and detail) and redirect origin is taken once.
std::vector<Episode> find_related_episodes(const EpisodeLog& log, std::string_view query,
                                           std::size_t limit);

// The recall text for episodes in showing order: the heading, hypotheses
// and redirects, then "Attempts:" and the attempts; empty for no episodes.
std::string render_failed_attempts(const std::vector<Episode>& episodes);

// What a prompt gets for `task`: nothing when the memory is off or nothing
// is recalled, else the rendered text of the kRecallLimit related episodes.
std::optional<std::string> episode_recall_for_task(bool memory_on, const EpisodeLog& log,
                                                   std::string_view task);

}  // namespace vireton::mission
