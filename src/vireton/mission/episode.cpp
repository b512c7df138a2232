#include "vireton/mission/episode.h"

#include <array>
#include <exception>

#include <fmt/format.h>

#include "vireton/base/error.h"
#include "vireton/base/fs.h"
#include "vireton/base/json/read.h"
#include "vireton/base/json/write.h"
#include "vireton/base/log.h"
#include "vireton/base/utf8.h"

namespace vireton::mission {
namespace {

constexpr std::string_view kTarget = "vireton::episode";

constexpr std::array<std::string_view, 3> kKinds = {"hypothesis", "attempt", "redirect"};

constexpr json::TaggedShape kKindShape{
    .tag = "kind",
    .expectation = "internally tagged enum Episode",
    .variants = kKinds,
    .integer_index = true,
};

constexpr json::Field kHypothesisFields[] = {
    {"task"}, {"signature"}, {"detail"}, {"step"}};
constexpr json::Field kAttemptFields[] = {
    {"id"}, {"parent", json::Presence::optional}, {"halt"}, {"changed"}, {"summary"}, {"task"}};
constexpr json::Field kRedirectFields[] = {
    {"from_attempt"}, {"forbidden"}, {"reason"}, {"task"}};

constexpr json::RecordShape kHypothesisShape{
    .expectation = "struct variant Episode::Hypothesis", .fields = kHypothesisFields};
constexpr json::RecordShape kAttemptShape{
    .expectation = "struct variant Episode::Attempt", .fields = kAttemptFields};
constexpr json::RecordShape kRedirectShape{
    .expectation = "struct variant Episode::Redirect", .fields = kRedirectFields};

std::string cut_text(std::string text) {
  if (text.size() <= kEpisodeTextLimit) return text;
  std::string out(utf8::cut(text, kEpisodeTextLimit));
  out += "\u2026";
  return out;
}

void strings(json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const std::string& s : list) w.string(s);
  w.end_array();
}

struct MemberWriter {
  json::Writer& w;
  void operator()(const Episode::Hypothesis& e) const {
    w.key("task").string(e.task);
    w.key("signature").string(e.signature);
    w.key("detail").string(e.detail);
    w.key("step").u64(e.step);
  }
  void operator()(const Episode::Attempt& e) const {
    w.key("id").string(e.id);
    w.key("parent");
    if (e.parent) {
      w.string(*e.parent);
    } else {
      w.null();
    }
    w.key("halt").string(e.halt);
    w.key("changed");
    strings(w, e.changed);
    w.key("summary").string(e.summary);
    w.key("task").string(e.task);
  }
  void operator()(const Episode::Redirect& e) const {
    w.key("from_attempt").string(e.from_attempt);
    w.key("forbidden");
    strings(w, e.forbidden);
    w.key("reason").string(e.reason);
    w.key("task").string(e.task);
  }
};

Episode read_kind(const json::TaggedRest& rest, std::size_t kind) {
  switch (kind) {
    case 0: {
      Episode::Hypothesis h;
      json::read_record(rest, kHypothesisShape, [&](std::size_t field, const json::Value& v) {
        switch (field) {
          case 0: h.task = json::read_string(v); break;
          case 1: h.signature = json::read_string(v); break;
          case 2: h.detail = json::read_string(v); break;
          default: h.step = json::read_u64(v); break;
        }
      });
      return h;
    }
    case 1: {
      Episode::Attempt a;
      json::read_record(rest, kAttemptShape, [&](std::size_t field, const json::Value& v) {
        switch (field) {
          case 0: a.id = json::read_string(v); break;
          case 1: a.parent = json::read_string(v); break;
          case 2: a.halt = json::read_string(v); break;
          case 3: a.changed = json::read_string_list(v); break;
          case 4: a.summary = json::read_string(v); break;
          default: a.task = json::read_string(v); break;
        }
      });
      return a;
    }
    default: {
      Episode::Redirect r;
      json::read_record(rest, kRedirectShape, [&](std::size_t field, const json::Value& v) {
        switch (field) {
          case 0: r.from_attempt = json::read_string(v); break;
          case 1: r.forbidden = json::read_string_list(v); break;
          case 2: r.reason = json::read_string(v); break;
          default: r.task = json::read_string(v); break;
        }
      });
      return r;
    }
  }
}

Episode read_envelope(const json::Value& v) {
  if (!v.is_object()) json::fail_type(v, "struct EpisodeEnvelope");
  bool seen_at = false;
  std::vector<const json::Member*> rest;
  rest.reserve(v.as_object().size());
  for (const json::Member& m : v.as_object()) {
    if (m.name != "at") {
      rest.push_back(&m);
      continue;
    }
    if (seen_at) json::fail(m.name_position, json::duplicate_field("at"));
    seen_at = true;
    (void)json::string_ref(m.value);  // a string, but not checked as a time
  }
  if (!seen_at) json::fail(v.position(), json::missing_field("at"));
  const json::Tagged tagged = json::read_tagged(rest, v.position(), kKindShape);
  return read_kind(tagged.rest, tagged.variant);
}

void read_lines(std::string_view content, std::vector<Episode>& out) {
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!utf8::is_valid(line) || utf8::is_blank(line)) continue;
    try {
      out.push_back(read_episode_line(line));
    } catch (const Error& e) {
      log::warn(kTarget, "skipping malformed episode line: {}", e.message());
    }
  }
}

}  // namespace

std::string_view Episode::kind_name() const { return kKinds[value.index()]; }

const std::string& Episode::task() const {
  return std::visit([](const auto& kind) -> const std::string& { return kind.task; }, value);
}

std::filesystem::path episodes_path(const std::filesystem::path& workspace) {
  return workspace / ".vireton" / "episodes.jsonl";
}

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
  w.begin_object();
  w.key("at").string(utc_time_text(at));
  w.key("kind").string(episode.kind_name());
  std::visit(MemberWriter{w}, episode.value);
  w.end_object();
  return out;
}

Episode read_episode_line(std::string_view line) {
  return json::read_text(line, read_envelope, {.max_depth = kEpisodeMaxDepth});
}

void append_episode(EpisodeLog& log, Episode episode, const Clock& clock) {
  Episode cut = cut_episode(std::move(episode));
  try {
    const std::filesystem::path folder = log.episodes_path.parent_path();
    if (!folder.empty()) fs::create_private_directories(folder);
    std::string line = episode_line(cut, clock.now());
    line.push_back('\n');
    // The file lies in the workspace, where a checkout may have planted a
    // link to a file of the user's elsewhere.
    fs::append_line_unsynced(log.episodes_path, line, 0600, fs::FinalLink::refuse);
  } catch (const std::exception& e) {
    const auto* err = dynamic_cast<const Error*>(&e);
    log::warn(kTarget, "could not write episode to {}: {}", log.episodes_path.string(),
              err != nullptr ? err->chain().back() : std::string(e.what()));
    return;
  }
  log.episodes.push_back(std::move(cut));
}

std::vector<Episode> read_episodes(const std::filesystem::path& path, std::size_t max_bytes) {
  std::vector<Episode> out;
  fs::ReadResult file;
  try {
    // One byte beyond the cap shows whether the kept part starts a line.
    file = fs::read_file_tail(path, max_bytes + 1);
  } catch (const std::exception&) {
    return out;
  }
  std::string_view content = file.content;
  if (file.content.size() > max_bytes) {
    log::warn(kTarget, "{} is larger than {} bytes; reading only its newest lines", path.string(),
              max_bytes);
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
