/*
 * Turns episodes into JSON lines and back, and keeps an EpisodeLog in step with its file. An
 * append cuts the long texts, writes one line, and adds the episode to memory only once the write
 * has succeeded. Loading takes the end of the file, splits it into lines and parses each one
 * alone, so a malformed line costs only itself. Writing and reading share the same member bindings
 * and kind shape, so a change to either alters both directions.
 */
#include "vireton/mission/episode.h"

#include <array>
#include <exception>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/fs.h"
#include "vireton/base/json/bind.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"
#include "vireton/base/json/write.h"
#include "vireton/base/lines.h"
#include "vireton/base/log.h"
#include "vireton/base/utf8.h"

namespace vireton::mission {

// The kinds' bindings: each kind's members in written order.
inline const auto& json_binding(std::type_identity<Episode::Hypothesis>) {
  using R = Episode::Hypothesis;
  static constexpr auto kBinding = json::record(
      "struct variant Episode::Hypothesis", json::member("task", &R::task),
      json::member("signature", &R::signature), json::member("detail", &R::detail),
      json::member("step", &R::step));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Episode::Attempt>) {
  using R = Episode::Attempt;
  static constexpr auto kBinding = json::record(
      "struct variant Episode::Attempt", json::member("id", &R::id),
      json::member("parent", &R::parent), json::member("halt", &R::halt),
      json::member("changed", &R::changed), json::member("summary", &R::summary),
      json::member("task", &R::task));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Episode::Redirect>) {
  using R = Episode::Redirect;
  static constexpr auto kBinding = json::record(
      "struct variant Episode::Redirect", json::member("from_attempt", &R::from_attempt),
      json::member("forbidden", &R::forbidden), json::member("reason", &R::reason),
      json::member("task", &R::task));
  return kBinding;
}


namespace {

constexpr std::string_view kTarget = "vireton::episode";

// Must stay in the order of the alternatives of Episode::Kind, because kind_name() indexes this
// array with the variant's index: a Redirect has index 2 and gives "redirect".
constexpr std::array<std::string_view, 3> kKinds = {"hypothesis", "attempt", "redirect"};

constexpr json::TaggedShape kKindShape{
    .tag = "kind",
    .expectation = "internally tagged enum Episode",
    .variants = kKinds,
    .integer_index = true,
};

// The line's own member; the kind's members share its object.
struct Stamp {
  std::string at;  // a string, but not checked as a time
};
constexpr auto kStamp = json::record(
    json::RecordForm{.expectation = "struct EpisodeEnvelope", .array_form = false},
    json::member("at", &Stamp::at));

// The limit counts only the kept text, so the result can be longer than it: 500 ASCII bytes become
// 400 plus the 3 UTF-8 bytes of the ellipsis, 403 in all.
std::string cut_text(std::string text) {
  if (text.size() <= kEpisodeTextLimit) return text;
  std::string out(utf8::cut(text, kEpisodeTextLimit));
  out += "\u2026";
  return out;
}

// One flat object holds both `at` and the kind's members. The stamp's binding takes its own
// member, and whatever it does not know is collected in `rest`, from which the tagged kind is then
// read.
Episode read_line_value(const json::Value& v) {
  Stamp stamp;
  std::vector<const json::Member*> rest;
  if (v.is_object()) rest.reserve(v.as_object().size());
  // `rest` points at members inside `v`, so it must not outlive this call.
  json::read_fields(v, kStamp, stamp, [&](const json::Member& m) { rest.push_back(&m); });
  return json::read_alternative<Episode::Kind>(json::read_tagged(rest, v.position(), kKindShape));
}

void read_lines(std::string_view content, std::vector<Episode>& out) {
  for (const std::string_view line : split_lines_dropping_ends(content)) {
    // Invalid UTF-8 and blank lines are passed over without a warning; only lines that fail to
    // parse are logged.
    if (!utf8::is_valid(line) || utf8::is_blank(line)) continue;
    // The try block sits inside the loop so that the lines after a malformed one are still read.
    try {
      out.push_back(read_episode_line(line));
    } catch (const Error& e) {
      log::warn(kTarget, "skipping malformed episode line: {}", e.message());
    }
  }
}

}  // namespace

std::string_view Episode::kind_name() const { return kKinds[value.index()]; }

// Relies on each kind having a `task` string; a new kind without one does not compile. The
// reference lives only as long as the episode.
const std::string& Episode::task() const {
  return std::visit([](const auto& kind) -> const std::string& { return kind.task; }, value);
}

std::filesystem::path episodes_path(const std::filesystem::path& workspace) {
  return workspace / ".vireton" / "episodes.jsonl";
}

// A redirect passes through uncut, as do a hypothesis's signature and an attempt's list of changed
// files.
Episode cut_episode(Episode episode) {
  if (auto* h = std::get_if<Episode::Hypothesis>(&episode.value)) {
    h->detail = cut_text(std::move(h->detail));
  } else if (auto* a = std::get_if<Episode::Attempt>(&episode.value)) {
    a->summary = cut_text(std::move(a->summary));
  }
  return episode;
}

std::string episode_line(const Episode& episode, std::chrono::system_clock::time_point at) {
  std::string out;
  out.reserve(256);
  json::Writer w(out);
  // The object is opened here, not by the two writers below, because the stamp and the kind put
  // their members into the same one.
  w.begin_object();
  json::write_fields(w, kStamp, Stamp{utc_time_text(at)});
  json::write_alternative(w, kKindShape, episode.value);
  w.end_object();
  return out;
}

Episode read_episode_line(std::string_view line) {
  return json::read_text(line, read_line_value, {.max_depth = kEpisodeMaxDepth});
}

void append_episode(EpisodeLog& log, Episode episode, const Clock& clock) {
  Episode cut = cut_episode(std::move(episode));
  try {
    const std::filesystem::path folder = log.episodes_path.parent_path();
    // A bare file name has an empty parent path, and then there is no folder to create.
    if (!folder.empty()) fs::create_private_directories(folder);
    std::string line = episode_line(cut, clock.now());
    // The line feed joins the buffer before the append, so line and terminator are handed over in
    // a single call.
    line.push_back('\n');
    // The file lies in the workspace, where a checkout may have planted a
    // link to a file of the user's elsewhere.
    fs::append_line_unsynced(log.episodes_path, line, 0600, fs::FinalLink::refuse);
  } catch (const std::exception& e) {
    // For the project's own Error the last entry of its chain is logged; other exceptions give
    // their what() text.
    const auto* err = dynamic_cast<const Error*>(&e);
    log::warn(kTarget, "could not write episode to {}: {}", log.episodes_path.string(),
              err != nullptr ? err->chain().back() : std::string(e.what()));
    return;
  }
  // Reached only after the append succeeded, so memory never gains an episode whose write failed.
  log.episodes.push_back(std::move(cut));
}

std::vector<Episode> read_episodes(const std::filesystem::path& path, std::size_t max_bytes) {
  std::vector<Episode> out;
  fs::ReadResult file;
  try {
    // One byte beyond the cap shows whether the kept part starts a line.
    file = fs::read_file_tail(path, max_bytes + 1);
  } catch (const std::exception&) {
    // Any read failure, a missing file included, counts as an empty memory and is not logged.
    return out;
  }
  std::string_view content = file.content;
  if (file.content.size() > max_bytes) {
    log::warn(kTarget, "{} is larger than {} bytes; reading only its newest lines", path.string(),
              max_bytes);
    // Everything through the first line feed is dropped, as it may be the tail of a cut line. With
    // a cap of 10 and the 15 bytes "aaaa\nbbbb\ncccc\n", the 11 bytes read begin with the feed
    // after "aaaa", so both later lines survive; reading just 10 would have lost "bbbb" too.
    // Without any line feed nothing is kept.
    const std::size_t first_end = content.find('\n');
    content.remove_prefix(first_end == std::string_view::npos ? content.size() : first_end + 1);
  }
  read_lines(content, out);
  return out;
}

EpisodeLog load_episode_log(const std::filesystem::path& workspace) {
  EpisodeLog log{.episodes_path = episodes_path(workspace), .episodes = {}};
  log.episodes = read_episodes(log.episodes_path);
  return log;
}

}  // namespace vireton::mission
