#pragma once
// The serve protocol's events: one compact JSON object per output line,
// "event" first, then every member of the event in its fixed order (an
// absent value written as null).
//
//   write_serve_event(ev::Idle{})                     // {"event":"idle"}
//   write_serve_event(ev::Error{"a\nb"})              // {"event":"error","message":"a\nb"}

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "vireton/base/json/bind.h"

namespace vireton::serve {

namespace ev {

// One hunk of a staged file, numbered as a hunk selection names it.
struct HunkEntry {
  std::uint64_t id = 0;
  std::string header;
  std::string body;
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  bool operator==(const HunkEntry&) const = default;
};
inline const auto& json_binding(std::type_identity<HunkEntry>) {
  static constexpr auto kBinding = json::record(
      "struct HunkEntry", json::member("id", &HunkEntry::id),
      json::member("header", &HunkEntry::header), json::member("body", &HunkEntry::body),
      json::member("added", &HunkEntry::added), json::member("removed", &HunkEntry::removed));
  return kBinding;
}

struct FileEntry {
  std::string path;
  std::string unified;
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  // The file's whole staged text.
  std::string content;
  bool existed = false;
  std::vector<HunkEntry> hunks;
  bool operator==(const FileEntry&) const = default;
};
inline const auto& json_binding(std::type_identity<FileEntry>) {
  static constexpr auto kBinding = json::record(
      "struct FileEntry", json::member("path", &FileEntry::path),
      json::member("unified", &FileEntry::unified), json::member("added", &FileEntry::added),
      json::member("removed", &FileEntry::removed), json::member("content", &FileEntry::content),
      json::member("existed", &FileEntry::existed), json::member("hunks", &FileEntry::hunks));
  return kBinding;
}

struct TierEntry {
  std::uint8_t tier = 0;
  std::string label;
  bool passed = false;
  std::string detail;
  bool operator==(const TierEntry&) const = default;
};
inline const auto& json_binding(std::type_identity<TierEntry>) {
  static constexpr auto kBinding = json::record(
      "struct TierEntry", json::member("tier", &TierEntry::tier),
      json::member("label", &TierEntry::label), json::member("passed", &TierEntry::passed),
      json::member("detail", &TierEntry::detail));
  return kBinding;
}

struct Ready {
  std::string workspace;
  std::string engine;
  std::string constitution;
  std::uint64_t symbols = 0;
  std::uint64_t files = 0;
  bool dry_run = false;
  std::uint64_t max_steps = 0;
  bool operator==(const Ready&) const = default;
};
inline const auto& json_binding(std::type_identity<Ready>) {
  static constexpr auto kBinding = json::record(
      "struct variant ServeEvent::Ready", json::member("workspace", &Ready::workspace),
      json::member("engine", &Ready::engine), json::member("constitution", &Ready::constitution),
      json::member("symbols", &Ready::symbols), json::member("files", &Ready::files),
      json::member("dry_run", &Ready::dry_run), json::member("max_steps", &Ready::max_steps));
  return kBinding;
}

struct Plan {
  std::vector<std::string> steps;
  bool operator==(const Plan&) const = default;
};
inline const auto& json_binding(std::type_identity<Plan>) {
  static constexpr auto kBinding =
      json::record("struct variant ServeEvent::Plan", json::member("steps", &Plan::steps));
  return kBinding;
}

struct Outcome {
  std::string halt;
  bool succeeded = false;
  std::uint64_t steps_used = 0;
  std::string summary;
  std::vector<std::string> changed;
  bool dry_run = false;
  bool operator==(const Outcome&) const = default;
};
inline const auto& json_binding(std::type_identity<Outcome>) {
  static constexpr auto kBinding = json::record(
      "struct variant ServeEvent::Outcome", json::member("halt", &Outcome::halt),
      json::member("succeeded", &Outcome::succeeded),
      json::member("steps_used", &Outcome::steps_used), json::member("summary", &Outcome::summary),
      json::member("changed", &Outcome::changed), json::member("dry_run", &Outcome::dry_run));
  return kBinding;
}

struct Diffs {
  std::vector<FileEntry> files;
  bool operator==(const Diffs&) const = default;
};
inline const auto& json_binding(std::type_identity<Diffs>) {
  static constexpr auto kBinding =
      json::record("struct variant ServeEvent::Diffs", json::member("files", &Diffs::files));
  return kBinding;
}

struct Applied {
  std::vector<std::string> files;
  bool operator==(const Applied&) const = default;
};
inline const auto& json_binding(std::type_identity<Applied>) {
  static constexpr auto kBinding =
      json::record("struct variant ServeEvent::Applied", json::member("files", &Applied::files));
  return kBinding;
}

struct Discarded {
  bool operator==(const Discarded&) const = default;
};
inline const auto& json_binding(std::type_identity<Discarded>) {
  static constexpr auto kBinding = json::record<Discarded>("struct variant ServeEvent::Discarded");
  return kBinding;
}

struct Verdict {
  bool passed = false;
  std::string summary;
  bool dry_run = false;
  std::vector<TierEntry> tiers;
  bool operator==(const Verdict&) const = default;
};
inline const auto& json_binding(std::type_identity<Verdict>) {
  static constexpr auto kBinding = json::record(
      "struct variant ServeEvent::Verdict", json::member("passed", &Verdict::passed),
      json::member("summary", &Verdict::summary), json::member("dry_run", &Verdict::dry_run),
      json::member("tiers", &Verdict::tiers));
  return kBinding;
}

struct Index {
  std::uint64_t symbols = 0;
  std::uint64_t files = 0;
  std::vector<std::string> hits;
  bool operator==(const Index&) const = default;
};
inline const auto& json_binding(std::type_identity<Index>) {
  static constexpr auto kBinding =
      json::record("struct variant ServeEvent::Index", json::member("symbols", &Index::symbols),
                   json::member("files", &Index::files), json::member("hits", &Index::hits));
  return kBinding;
}

struct Reset {
  bool operator==(const Reset&) const = default;
};
inline const auto& json_binding(std::type_identity<Reset>) {
  static constexpr auto kBinding = json::record<Reset>("struct variant ServeEvent::Reset");
  return kBinding;
}

struct State {
  std::optional<std::uint32_t> engine_context_tokens;
  std::uint32_t assigned_context_tokens = 0;
  std::uint32_t input_limit_tokens = 0;
  std::uint32_t compact_at_tokens = 0;
  std::uint32_t completion_reserve_tokens = 0;
  std::uint32_t protocol_reserve_tokens = 0;
  std::uint64_t estimated_conversation_tokens = 0;
  bool compaction_enabled = false;
  std::optional<std::string> mission_id;
  std::optional<std::string> mission_phase;
  std::optional<std::uint64_t> workspace_revision;
  std::uint64_t pending_actions = 0;
  bool operator==(const State&) const = default;
};
inline const auto& json_binding(std::type_identity<State>) {
  static constexpr auto kBinding = json::record(
      "struct variant ServeEvent::State",
      json::member("engine_context_tokens", &State::engine_context_tokens),
      json::member("assigned_context_tokens", &State::assigned_context_tokens),
      json::member("input_limit_tokens", &State::input_limit_tokens),
      json::member("compact_at_tokens", &State::compact_at_tokens),
      json::member("completion_reserve_tokens", &State::completion_reserve_tokens),
      json::member("protocol_reserve_tokens", &State::protocol_reserve_tokens),
      json::member("estimated_conversation_tokens", &State::estimated_conversation_tokens),
      json::member("compaction_enabled", &State::compaction_enabled),
      json::member("mission_id", &State::mission_id),
      json::member("mission_phase", &State::mission_phase),
      json::member("workspace_revision", &State::workspace_revision),
      json::member("pending_actions", &State::pending_actions));
  return kBinding;
}

struct Undone {
  std::vector<std::string> files;
  bool operator==(const Undone&) const = default;
};
inline const auto& json_binding(std::type_identity<Undone>) {
  static constexpr auto kBinding =
      json::record("struct variant ServeEvent::Undone", json::member("files", &Undone::files));
  return kBinding;
}

struct MissionDecision {
  std::string decision;
  std::string phase;
  std::vector<std::string> files;
  bool operator==(const MissionDecision&) const = default;
};
inline const auto& json_binding(std::type_identity<MissionDecision>) {
  static constexpr auto kBinding =
      json::record("struct variant ServeEvent::MissionDecision",
                   json::member("decision", &MissionDecision::decision),
                   json::member("phase", &MissionDecision::phase),
                   json::member("files", &MissionDecision::files));
  return kBinding;
}

struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
inline const auto& json_binding(std::type_identity<Error>) {
  static constexpr auto kBinding =
      json::record("struct variant ServeEvent::Error", json::member("message", &Error::message));
  return kBinding;
}

struct PermissionRequest {
  std::uint64_t id = 0;
  std::string tool;
  nlohmann::json input;
  bool operator==(const PermissionRequest&) const = default;
};
inline const auto& json_binding(std::type_identity<PermissionRequest>) {
  static constexpr auto kBinding = json::record("struct variant ServeEvent::PermissionRequest",
                                                json::member("id", &PermissionRequest::id),
                                                json::member("tool", &PermissionRequest::tool),
                                                json::member("input", &PermissionRequest::input));
  return kBinding;
}

struct Idle {
  bool operator==(const Idle&) const = default;
};
inline const auto& json_binding(std::type_identity<Idle>) {
  static constexpr auto kBinding = json::record<Idle>("struct variant ServeEvent::Idle");
  return kBinding;
}

// The events in their fixed order.
using ServeEvent =
    std::variant<Ready, Plan, Outcome, Diffs, Applied, Discarded, Verdict, Index, Reset, State,
                 Undone, MissionDecision, Error, PermissionRequest, Idle>;

inline constexpr std::string_view kEventNames[] = {
    "ready", "plan",  "outcome", "diffs",  "applied",          "discarded", "verdict",
    "index", "reset", "state",   "undone", "mission_decision", "error",     "permission_request",
    "idle",
};
static_assert(std::size(kEventNames) == std::variant_size_v<ServeEvent>);

inline json::TaggedBinding json_binding(std::type_identity<ServeEvent>) {
  return json::tagged({.tag = "event",
                       .expectation = "internally tagged enum ServeEvent",
                       .variants = kEventNames});
}

}  // namespace ev

using ev::ServeEvent;

// The event as one line of compact JSON, without the line feed. The
// writer cannot fail: texts that are not UTF-8 are written lossily.
std::string write_serve_event(const ServeEvent& event);

// The "event" name.
std::string_view event_name(const ServeEvent& event);

}  // namespace vireton::serve
