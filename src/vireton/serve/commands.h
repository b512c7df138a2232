#pragma once
// The serve protocol's commands: one JSON object (or array) per input
// line, tagged by "cmd", read with the JSON kit's exact failure texts.
//
//   parse_serve_command(R"({"cmd":"permission","id":3,"allow":true})")
//   parse_serve_command(R"(["task","fix the tests"])")
//   parse_serve_command(R"({"cmd":"task"})")   // throws "missing field `text` at line 1 column 14"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vireton/tools/staged_diff.h"

namespace vireton::serve {

namespace cmd {

struct Task {
  std::string text;
  bool operator==(const Task&) const = default;
};
struct Resume {
  std::string text;
  bool operator==(const Resume&) const = default;
};
struct Plan {
  std::string text;
  bool operator==(const Plan&) const = default;
};
struct Diffs {
  bool operator==(const Diffs&) const = default;
};
struct Apply {
  bool operator==(const Apply&) const = default;
};
struct ApplyHunks {
  std::vector<tools::HunkSelection> selection;
  bool operator==(const ApplyHunks&) const = default;
};
struct Discard {
  bool operator==(const Discard&) const = default;
};
struct Verify {
  bool operator==(const Verify&) const = default;
};
struct Index {
  std::optional<std::string> name;
  bool operator==(const Index&) const = default;
};
struct Reset {
  bool operator==(const Reset&) const = default;
};
struct State {
  bool operator==(const State&) const = default;
};
struct SetContext {
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> compact_at;
  bool operator==(const SetContext&) const = default;
};
struct Undo {
  bool operator==(const Undo&) const = default;
};
struct Accept {
  std::string reason;
  bool operator==(const Accept&) const = default;
};
struct Revert {
  std::string reason;
  bool operator==(const Revert&) const = default;
};
struct Capabilities {
  bool permissions = false;
  bool operator==(const Capabilities&) const = default;
};
struct Interject {
  std::string text;
  bool operator==(const Interject&) const = default;
};
struct Permission {
  std::uint64_t id = 0;
  bool allow = false;
  bool operator==(const Permission&) const = default;
};
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};

// The commands in their fixed order: the order of the unknown-command
// message and of the command loop's dispatch.
using Command =
    std::variant<Task, Resume, Plan, Diffs, Apply, ApplyHunks, Discard, Verify, Index, Reset, State,
                 SetContext, Undo, Accept, Revert, Capabilities, Interject, Permission, Shutdown>;

inline constexpr std::string_view kCommandNames[] = {
    "task",   "resume",       "plan",      "diffs",      "apply",       "apply_hunks", "discard",
    "verify", "index",        "reset",     "state",      "set_context", "undo",        "accept",
    "revert", "capabilities", "interject", "permission", "shutdown",
};
static_assert(std::size(kCommandNames) == std::variant_size_v<Command>);

}  // namespace cmd

using cmd::Command;

// Nesting allowed in a command line, the outermost level counted.
inline constexpr std::size_t kCommandDepthLimit = 127;

// The JSON values one command line may hold (each scalar, array and
// object). A parsed value takes tens of bytes whatever its text ("0," is
// two bytes), so the line's length alone does not bound what parsing it
// takes; no command needs anywhere near this many.
inline constexpr std::size_t kCommandValueLimit = std::size_t{1} << 16;

// Reads one command line (already trimmed): one JSON value, then only
// JSON whitespace. Throws json::ReadError whose text is the reason and
// " at line 1 column {}"; a line with more than kCommandValueLimit values
// fails where the next one starts, without parsing the rest.
Command parse_serve_command(std::string_view text);

// The command's "cmd" name.
std::string_view command_name(const Command& command);

}  // namespace vireton::serve
