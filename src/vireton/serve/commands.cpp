/*
 * Turns one line of JSON text into a Command variant and maps a Command back to its wire name.
 * Each alternative has a json_binding overload that pairs JSON member names with struct members,
 * and the overload for the variant itself ties the alternatives to the "cmd" tag through
 * kCommandNames. The parser reads a Command under a depth limit and a value budget, and reports a
 * spent budget as the same error type as other read failures. Calls share no mutable state: the
 * bindings are constant and the budget counter is local to each parse.
 */
#include "vireton/serve/commands.h"

#include <fmt/core.h>

#include "vireton/base/json/bind.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"
#include "vireton/tools/hunk_selection_json.h"

namespace vireton::serve::cmd {

// The records' JSON bindings: only this file reads and writes them.
inline const auto& json_binding(std::type_identity<Task>) {
  // Static storage keeps the returned reference valid after the call; an automatic local would
  // dangle. The quoted label is not the wire name, which is the "task" entry of kCommandNames.
  static constexpr auto kBinding =
      json::record("struct variant Command::Task", json::member("text", &Task::text));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Resume>) {
  static constexpr auto kBinding =
      json::record("struct variant Command::Resume", json::member("text", &Resume::text));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Plan>) {
  static constexpr auto kBinding =
      json::record("struct variant Command::Plan", json::member("text", &Plan::text));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Diffs>) {
  // With no member pointer to deduce the record type from, the type has to be named explicitly.
  static constexpr auto kBinding = json::record<Diffs>("struct variant Command::Diffs");
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Apply>) {
  static constexpr auto kBinding = json::record<Apply>("struct variant Command::Apply");
  return kBinding;
}
inline const auto& json_binding(std::type_identity<ApplyHunks>) {
  // "selection" has no presence argument, so it is required, as "text" is for a task.
  static constexpr auto kBinding = json::record("struct variant Command::ApplyHunks",
                                                json::member("selection", &ApplyHunks::selection));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Discard>) {
  static constexpr auto kBinding = json::record<Discard>("struct variant Command::Discard");
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Verify>) {
  static constexpr auto kBinding = json::record<Verify>("struct variant Command::Verify");
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Index>) {
  static constexpr auto kBinding =
      json::record("struct variant Command::Index",
                   json::member("name", &Index::name, json::Presence::optional_defaulted));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Reset>) {
  static constexpr auto kBinding = json::record<Reset>("struct variant Command::Reset");
  return kBinding;
}
inline const auto& json_binding(std::type_identity<State>) {
  static constexpr auto kBinding = json::record<State>("struct variant Command::State");
  return kBinding;
}
inline const auto& json_binding(std::type_identity<SetContext>) {
  // The two members may be left out independently: {"cmd":"set_context","compact_at":8000} fills
  // compact_at and leaves context_window empty.
  static constexpr auto kBinding = json::record(
      "struct variant Command::SetContext",
      json::member("context_window", &SetContext::context_window,
                   json::Presence::optional_defaulted),
      json::member("compact_at", &SetContext::compact_at, json::Presence::optional_defaulted));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Undo>) {
  static constexpr auto kBinding = json::record<Undo>("struct variant Command::Undo");
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Accept>) {
  static constexpr auto kBinding =
      json::record("struct variant Command::Accept", json::member("reason", &Accept::reason));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Revert>) {
  static constexpr auto kBinding =
      json::record("struct variant Command::Revert", json::member("reason", &Revert::reason));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Capabilities>) {
  // A line without "permissions" is accepted and keeps the struct's initial false.
  static constexpr auto kBinding = json::record(
      "struct variant Command::Capabilities",
      json::member("permissions", &Capabilities::permissions, json::Presence::defaulted));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Interject>) {
  static constexpr auto kBinding =
      json::record("struct variant Command::Interject", json::member("text", &Interject::text));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Permission>) {
  // Neither member has a default here, so a reply without "allow" fails to parse instead of
  // counting as the struct's false. The order matters as well, since the array form goes by
  // position: ["permission",3,true].
  static constexpr auto kBinding =
      json::record("struct variant Command::Permission", json::member("id", &Permission::id),
                   json::member("allow", &Permission::allow));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Shutdown>) {
  static constexpr auto kBinding = json::record<Shutdown>("struct variant Command::Shutdown");
  return kBinding;
}
inline json::TaggedBinding json_binding(std::type_identity<Command>) {
  // The names must stand in the order of the variant's alternatives. The static_assert beside the
  // table compares only the counts, so two swapped names would still compile and select the wrong
  // records.
  return json::tagged(
      {.tag = "cmd", .expectation = "internally tagged enum Command", .variants = kCommandNames});
}

}  // namespace vireton::serve::cmd

namespace vireton::serve {

Command parse_serve_command(std::string_view text) {
  // The parser draws on this counter through a pointer, so each call starts with a full one. An
  // array of 65,535 zeros uses exactly 65,536 values, itself included; one more element goes over.
  std::size_t values_left = kCommandValueLimit;
  try {
    return json::read_text(
        text, json::read<Command>,
        json::ParseOptions{.max_depth = kCommandDepthLimit, .value_budget = &values_left});
  } catch (const Error& e) {
    const json::ValueLimitExceeded* over = e.find<json::ValueLimitExceeded>();
    // Other failures, such as a missing field, already carry their final text; the bare throw
    // passes on the same exception object.
    if (over == nullptr) throw;
    throw json::positioned(json::ReadError(
        fmt::format("more than {} JSON values in one command", kCommandValueLimit),
        over->position(), true));
  }
}

std::string_view command_name(const Command& command) {
  // Shutdown has index 18 and so gives "shutdown". The command must hold a value, because a
  // valueless variant's index lies outside the table.
  return cmd::kCommandNames[command.index()];
}

}  // namespace vireton::serve
