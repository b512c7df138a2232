#pragma once
// The serve protocol's events: one compact JSON object per output line,
// "event" first, then every member of the event in its fixed order (an
// absent value written as null).
//
//   write_serve_event(ev::Idle{})                     // {"event":"idle"}
//   write_serve_event(ev::Error{"a\nb"})              // {"event":"error","message":"a\nb"}

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vireton/base/json/boxed.h"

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

struct TierEntry {
  std::uint8_t tier = 0;
  std::string label;
  bool passed = false;
  std::string detail;
  bool operator==(const TierEntry&) const = default;
};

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

struct Plan {
  std::vector<std::string> steps;
  bool operator==(const Plan&) const = default;
};

struct Outcome {
  std::string halt;
  bool succeeded = false;
  std::uint64_t steps_used = 0;
  std::string summary;
  std::vector<std::string> changed;
  bool dry_run = false;
  bool operator==(const Outcome&) const = default;
};

struct Diffs {
  std::vector<FileEntry> files;
  bool operator==(const Diffs&) const = default;
};

struct Applied {
  std::vector<std::string> files;
  bool operator==(const Applied&) const = default;
};

struct Discarded {
  bool operator==(const Discarded&) const = default;
};

struct Verdict {
  bool passed = false;
  std::string summary;
  bool dry_run = false;
  std::vector<TierEntry> tiers;
  bool operator==(const Verdict&) const = default;
};

struct Index {
  std::uint64_t symbols = 0;
  std::uint64_t files = 0;
  std::vector<std::string> hits;
  bool operator==(const Index&) const = default;
};

struct Reset {
  bool operator==(const Reset&) const = default;
};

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

struct Undone {
  std::vector<std::string> files;
  bool operator==(const Undone&) const = default;
};

struct MissionDecision {
  std::string decision;
  std::string phase;
  std::vector<std::string> files;
  bool operator==(const MissionDecision&) const = default;
};

struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

struct PermissionRequest {
  std::uint64_t id = 0;
  std::string tool;
  json::Boxed input;
  bool operator==(const PermissionRequest&) const = default;
};

struct Idle {
  bool operator==(const Idle&) const = default;
};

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

}  // namespace ev

using ev::ServeEvent;

// The event as one line of compact JSON, without the line feed. The
// writer cannot fail: texts that are not UTF-8 are written lossily.
std::string write_serve_event(const ServeEvent& event);

// The "event" name.
std::string_view event_name(const ServeEvent& event);

}  // namespace vireton::serve
