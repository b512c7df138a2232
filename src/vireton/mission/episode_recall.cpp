/*
 * Picks the past episodes that best match a task's words and renders them as one bounded text.
 * episode_recall_for_task passes the result of find_related_episodes to render_failed_attempts and
 * answers with nothing when memory is off or no episode is found. Ranking counts distinct shared
 * words and prefers later episodes on a tie. The log is only read, and the picked episodes are
 * copies.
 */
#include "vireton/mission/episode_recall.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/core.h>

#include "vireton/base/utf8.h"

namespace vireton::mission {
namespace {

// ASCII only and independent of the locale. Bytes of multi-byte characters act as separators, so
// "naïve" yields "na" and "ve".
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Calls `f` with each word of `text` (repeats included), lower-cased into
// `buffer`, which is reused so a whole log is scanned without allocating.
template <typename F>
void for_each_word(std::string_view text, std::string& buffer, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_word_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_word_char(text[end])) ++end;
    // Single characters are not words: "a fix" gives only "fix". The scoring loop in
    // find_related_episodes splits text by the same rule, and the two must stay alike or query
    // words would stop matching.
    if (end - i >= 2) {
      buffer.assign(text.substr(i, end - i));
      for (char& c : buffer) c = lower(c);
      // The view points into `buffer`, which the next word overwrites, so `f` must copy what it
      // wants to keep.
      f(std::string_view(buffer));
    }
    i = end;
  }
}

// Two episodes with the same key count as one when recalled. The leading letter keeps the kinds
// apart, and a hypothesis's step is left out, so the same failure met at steps 3 and 7 is shown
// once.
std::string identity_key(const Episode& episode) {
  if (const auto* a = std::get_if<Episode::Attempt>(&episode.value)) {
    return fmt::format("a:{}", a->id);
  }
  if (const auto* h = std::get_if<Episode::Hypothesis>(&episode.value)) {
    return fmt::format("h:{}:{}", h->signature, h->detail);
  }
  return fmt::format("r:{}", std::get<Episode::Redirect>(episode.value).from_attempt);
}

// Episode texts come from tool output and model calls; each one stays on
// its own line as data, so none can pose as a line (or heading) of its own.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
      out += fmt::format("\\u{:04x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += "; ";
    out += one_line(texts[i]);
  }
  return out;
}

}  // namespace

std::set<std::string> word_set(std::string_view text) {
  std::set<std::string> out;
  std::string buffer;
  for_each_word(text, buffer, [&](std::string_view word) { out.emplace(word); });
  return out;
}

std::vector<Episode> find_related_episodes(const EpisodeLog& log, std::string_view query,
                                           std::size_t limit) {
  std::vector<Episode> out;
  if (limit == 0 || log.episodes.empty()) return out;

  // A query has a handful of words, so each word of a task is matched by
  // comparing it with them in place. An episode's word counts once, which
  // a stamp per query word (the scoring round it last matched in) keeps.
  const std::set<std::string> query_set = word_set(query);
  const std::vector<std::string> query_words(query_set.begin(), query_set.end());
  std::vector<std::size_t> stamp(query_words.size(), 0);
  // Raised before each scoring, so the first round is 1 and the zeroed stamps cannot look like a
  // match.
  std::size_t round = 0;
  auto score_of = [&](std::string_view task) {
    ++round;
    std::uint64_t score = 0;
    std::size_t i = 0;
    while (i < task.size()) {
      if (!is_word_char(task[i])) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < task.size() && is_word_char(task[end])) ++end;
      const std::string_view word = task.substr(i, end - i);
      i = end;
      if (word.size() < 2) continue;
      for (std::size_t k = 0; k < query_words.size(); ++k) {
        const std::string& q = query_words[k];
        // The query words are already lower-cased by word_set, so only the task's side is lowered
        // here. The size test comes first because std::equal is given no end for the second range.
        if (q.size() != word.size() ||
            !std::equal(q.begin(), q.end(), word.begin(),
                        [](char a, char b) { return a == lower(b); })) {
          continue;
        }
        // With the query "fix parser", the task "Fix the fix" scores 1: the second "fix" finds its
        // stamp already set to this round.
        if (stamp[k] != round) {
          stamp[k] = round;
          ++score;
        }
        // Query words are distinct, so no other one can equal this word.
        break;
      }
    }
    return score;
  };

  // Episodes of one executor share its task text; each text is scored once.
  std::unordered_map<std::string_view, std::uint64_t> scored;
  std::vector<std::pair<std::uint64_t, std::size_t>> ranked;
  ranked.reserve(log.episodes.size());
  for (std::size_t index = 0; index < log.episodes.size(); ++index) {
    std::uint64_t score = 0;
    // A query without words leaves each score at 0, and the ranking then falls back to newest
    // first.
    if (!query_words.empty()) {
      const std::string& task = log.episodes[index].task();
      // The map's keys are views of the task strings inside `log`, which stays unchanged while
      // they are in use.
      const auto [at, fresh] = scored.try_emplace(task, 0);
      if (fresh) at->second = score_of(task);
      score = at->second;
    }
    // Score comes first in the pair so that it decides before the index: (2,0), (1,5), (2,3) sort
    // to (2,3), (2,0), (1,5).
    ranked.emplace_back(score, index);
  }
  // Highest score first; among equals the later episode.
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a > b; });

  std::unordered_set<std::string> taken;
  for (const auto& [score, index] : ranked) {
    // Duplicates are dropped after sorting, so the best-ranked copy stays, and a dropped one does
    // not use up the limit.
    if (!taken.insert(identity_key(log.episodes[index])).second) continue;
    // A score of 0 does not exclude an episode; unrelated ones fill the places left over.
    out.push_back(log.episodes[index]);
    if (out.size() == limit) break;
  }
  return out;
}

std::string render_failed_attempts(const std::vector<Episode>& episodes) {
  if (episodes.empty()) return {};
  std::string text(kRecallHeading);
  // Attempts are held back here so that they follow the hypotheses and redirects under their own
  // subheading, whatever their rank. Within each group the given order is kept.
  std::vector<std::string> attempts;
  for (const Episode& episode : episodes) {
    if (const auto* h = std::get_if<Episode::Hypothesis>(&episode.value)) {
      text += fmt::format("\n- {}{}", one_line(h->signature),
                          h->detail.empty() ? std::string()
                                            : fmt::format(": {}", one_line(h->detail)));
    } else if (const auto* r = std::get_if<Episode::Redirect>(&episode.value)) {
      text += fmt::format("\n- redirect from {} ({}); forbidden: {}", one_line(r->from_attempt),
                          one_line(r->reason), joined(r->forbidden));
    } else {
      const auto& a = std::get<Episode::Attempt>(episode.value);
      attempts.push_back(fmt::format("- {}{}: {}; {}", one_line(a.id),
                                     a.parent ? fmt::format(", parent {}", one_line(*a.parent))
                                              : std::string(),
                                     one_line(a.halt), one_line(a.summary)));
    }
  }
  if (!attempts.empty()) {
    text += "\nAttempts:";
    for (const std::string& line : attempts) {
      text += '\n';
      text += line;
    }
  }
  // Attempts come last and so are the first to be lost. The marker is added after the cut, so the
  // result can exceed kRecallTextLimit by its 12 bytes.
  if (text.size() > kRecallTextLimit) {
    std::string cut(utf8::cut(text, kRecallTextLimit));
    cut += "\n[truncated]";
    return cut;
  }
  return text;
}

std::optional<std::string> episode_recall_for_task(bool memory_on, const EpisodeLog& log,
                                                   std::string_view task) {
  if (!memory_on) return std::nullopt;
  std::string text = render_failed_attempts(find_related_episodes(log, task, kRecallLimit));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace vireton::mission
