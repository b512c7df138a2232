#pragma once
// The episodes memory: the workspace's append-only record of what the
// agent already tried and how it went, in ".vireton/episodes.jsonl". It is
// advisory: nothing here fails a run. Unreadable lines are skipped, and
// episodes that cannot be written are dropped, with warnings under
// "vireton::episode".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vireton/base/time.h"

namespace vireton::mission {

struct Episode {
  // Tool calls that failed, or that changed nothing when repeated.
  struct Hypothesis {
    std::string task;
    std::string signature;  // compact JSON array of [name, arguments] pairs
    std::string detail;     // the error output, cut to 400 bytes
    std::uint64_t step = 0;
    bool operator==(const Hypothesis&) const = default;
  };
  // How one attempt of the step loop ended.
  struct Attempt {
    std::string id;  // "attempt-{n}"
    std::optional<std::string> parent;
    std::string halt;  // the halt kind's name
    std::vector<std::string> changed;
    std::string summary;  // the verification summary, cut to 400 bytes
    std::string task;
    bool operator==(const Attempt&) const = default;
  };
  // The stall supervisor's order to change course.
  struct Redirect {
    std::string from_attempt;
    std::vector<std::string> forbidden;
    std::string reason;
    std::string task;
    bool operator==(const Redirect&) const = default;
  };

  // Declaration order gives the integer forms 0, 1, 2 of `kind`.
  using Kind = std::variant<Hypothesis, Attempt, Redirect>;
  Kind value;

  template <typename T>
    requires std::is_constructible_v<Kind, T&&>
  Episode(T&& kind) : value(std::forward<T>(kind)) {}  // NOLINT: any kind is an episode

  // "hypothesis", "attempt" or "redirect".
  std::string_view kind_name() const;
  const std::string& task() const;
  bool operator==(const Episode&) const = default;
};

// An executor's episode memory: what the file held when it was loaded, then
// what this log appended itself, in order. Other writers' later lines are
// not seen.
struct EpisodeLog {
  std::filesystem::path episodes_path;
  std::vector<Episode> episodes;
};

// A hypothesis's detail and an attempt's summary longer than this many
// bytes keep their first bytes (never splitting a character) and "…".
inline constexpr std::size_t kEpisodeTextLimit = 400;
// Only the newest bytes of a larger file are read, from its first whole
// line on (a warning says so).
inline constexpr std::size_t kEpisodesReadLimit = 64 * 1024 * 1024;
// Episode lines nest two levels; anything deeper than this is refused.
inline constexpr std::size_t kEpisodeMaxDepth = 16;

// ".vireton/episodes.jsonl" under the workspace root.
std::filesystem::path episodes_path(const std::filesystem::path& workspace);

// The episode with its long text cut as above.
Episode cut_episode(Episode episode);

// The file's line for an episode appended at `at`, without its line feed:
// `at`, `kind`, then the kind's members in order.
std::string episode_line(const Episode& episode, std::chrono::system_clock::time_point at);

// One line read back (the `at` text is checked to be a string and dropped).
// Throws json::ReadError, positioned, on a malformed line.
Episode read_episode_line(std::string_view line);

// Cuts the episode, creates the folder (0700) when missing, appends its
// line (the file created 0600) and adds it to the log. On failure logs
// "could not write episode to {}: {}" and leaves the log unchanged.
void append_episode(EpisodeLog& log, Episode episode, const Clock& clock = real_clock());

// Every readable episode of the file, in file order; empty when the file
// cannot be read. Of a file larger than `max_bytes` only the lines wholly
// within its last `max_bytes` are read. Never throws.
std::vector<Episode> read_episodes(const std::filesystem::path& path,
                                   std::size_t max_bytes = kEpisodesReadLimit);

// The log an executor starts with: episodes_path(workspace) and what it
// holds.
EpisodeLog load_episode_log(const std::filesystem::path& workspace);

}  // namespace vireton::mission
