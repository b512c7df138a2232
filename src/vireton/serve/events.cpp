/*
 * Turns a ServeEvent into one line of JSON text and gives the event's wire name. Each record has a
 * json_binding overload listing its members in output order, and the overload for the variant adds
 * the "event" tag, taken from kEventNames by the alternative's position. The writer starts from
 * the variant and goes down through nested records, for example from a diffs event to its files
 * and on to their hunks. Only writing is done here, so the member names and their order are the
 * output format itself: renaming or moving one changes what a client receives.
 */
#include "vireton/serve/events.h"

#include "vireton/base/json/bind.h"

namespace vireton::serve::ev {

// The records' JSON bindings: only this file reads and writes them.
inline const auto& json_binding(std::type_identity<HunkEntry>) {
  // A hunk is nested inside a file entry and is not an alternative of ServeEvent, so it is written
  // without an "event" tag. The "id" is the number a later hunk selection refers to, so it must
  // reach the client unchanged.
  static constexpr auto kBinding = json::record(
      "struct HunkEntry", json::member("id", &HunkEntry::id),
      json::member("header", &HunkEntry::header), json::member("body", &HunkEntry::body),
      json::member("added", &HunkEntry::added), json::member("removed", &HunkEntry::removed));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<FileEntry>) {
  // "hunks" relies on the HunkEntry binding above. These functions have deduced return types, so a
  // binding must be defined before the code that uses it.
  static constexpr auto kBinding = json::record(
      "struct FileEntry", json::member("path", &FileEntry::path),
      json::member("unified", &FileEntry::unified), json::member("added", &FileEntry::added),
      json::member("removed", &FileEntry::removed), json::member("content", &FileEntry::content),
      json::member("existed", &FileEntry::existed), json::member("hunks", &FileEntry::hunks));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<TierEntry>) {
  // The tier number is held in one byte, so it ranges from 0 to 255.
  static constexpr auto kBinding = json::record(
      "struct TierEntry", json::member("tier", &TierEntry::tier),
      json::member("label", &TierEntry::label), json::member("passed", &TierEntry::passed),
      json::member("detail", &TierEntry::detail));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Ready>) {
  // The label names ServeEvent::Ready although the struct lives in namespace ev; the wire name
  // "ready" comes from kEventNames and not from this text.
  static constexpr auto kBinding = json::record(
      "struct variant ServeEvent::Ready", json::member("workspace", &Ready::workspace),
      json::member("engine", &Ready::engine), json::member("constitution", &Ready::constitution),
      json::member("symbols", &Ready::symbols), json::member("files", &Ready::files),
      json::member("dry_run", &Ready::dry_run), json::member("max_steps", &Ready::max_steps));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Plan>) {
  // The cmd namespace has a Plan of its own, as it has a Diffs, Index, Reset and State. The
  // separate namespaces keep the two sets of bindings apart, so a change to one side does not
  // carry over to the other.
  static constexpr auto kBinding =
      json::record("struct variant ServeEvent::Plan", json::member("steps", &Plan::steps));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Outcome>) {
  // "changed" is written even when no file changed, as an empty array, so a client can count on
  // all six members being there.
  static constexpr auto kBinding = json::record(
      "struct variant ServeEvent::Outcome", json::member("halt", &Outcome::halt),
      json::member("succeeded", &Outcome::succeeded),
      json::member("steps_used", &Outcome::steps_used), json::member("summary", &Outcome::summary),
      json::member("changed", &Outcome::changed), json::member("dry_run", &Outcome::dry_run));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Diffs>) {
  // With nothing staged the event is still a complete object: {"event":"diffs","files":[]}.
  static constexpr auto kBinding =
      json::record("struct variant ServeEvent::Diffs", json::member("files", &Diffs::files));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Applied>) {
  // Here "files" holds plain strings, whereas the member of the same name in a diffs event holds
  // whole FileEntry objects.
  static constexpr auto kBinding =
      json::record("struct variant ServeEvent::Applied", json::member("files", &Applied::files));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Discarded>) {
  // A record without members leaves only the tag in the output: {"event":"discarded"}.
  static constexpr auto kBinding = json::record<Discarded>("struct variant ServeEvent::Discarded");
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Verdict>) {
  // The overall "passed" and the "passed" of each tier are separate stored values; nothing here
  // derives one from the other, so whoever fills the event must keep them consistent.
  static constexpr auto kBinding = json::record(
      "struct variant ServeEvent::Verdict", json::member("passed", &Verdict::passed),
      json::member("summary", &Verdict::summary), json::member("dry_run", &Verdict::dry_run),
      json::member("tiers", &Verdict::tiers));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Index>) {
  static constexpr auto kBinding =
      json::record("struct variant ServeEvent::Index", json::member("symbols", &Index::symbols),
                   json::member("files", &Index::files), json::member("hits", &Index::hits));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Reset>) {
  static constexpr auto kBinding = json::record<Reset>("struct variant ServeEvent::Reset");
  return kBinding;
}
inline const auto& json_binding(std::type_identity<State>) {
  // Four members are optional in the struct: engine_context_tokens, mission_id, mission_phase and
  // workspace_revision. When empty they appear as null and are not dropped, so a state event has
  // the same twelve members whether or not a mission is open.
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
inline const auto& json_binding(std::type_identity<Undone>) {
  // The shape is the same as that of an applied event, so a client can tell the two apart only by
  // the "event" tag.
  static constexpr auto kBinding =
      json::record("struct variant ServeEvent::Undone", json::member("files", &Undone::files));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<MissionDecision>) {
  static constexpr auto kBinding =
      json::record("struct variant ServeEvent::MissionDecision",
                   json::member("decision", &MissionDecision::decision),
                   json::member("phase", &MissionDecision::phase),
                   json::member("files", &MissionDecision::files));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Error>) {
  static constexpr auto kBinding =
      json::record("struct variant ServeEvent::Error", json::member("message", &Error::message));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<PermissionRequest>) {
  // The "id" has the same 64-bit type as the one in the permission command, so a client can send
  // it back in its reply, as in {"cmd":"permission","id":3,"allow":true}.
  static constexpr auto kBinding = json::record("struct variant ServeEvent::PermissionRequest",
                                                json::member("id", &PermissionRequest::id),
                                                json::member("tool", &PermissionRequest::tool),
                                                json::member("input", &PermissionRequest::input));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<Idle>) {
  static constexpr auto kBinding = json::record<Idle>("struct variant ServeEvent::Idle");
  return kBinding;
}
inline json::TaggedBinding json_binding(std::type_identity<ServeEvent>) {
  // The tag is looked up by position, so a new event needs its alternative and its name at the
  // same place in both lists. The static_assert in the header catches a missing name but not two
  // swapped ones.
  return json::tagged({.tag = "event",
                       .expectation = "internally tagged enum ServeEvent",
                       .variants = kEventNames});
}

}  // namespace vireton::serve::ev

namespace vireton::serve {

std::string write_serve_event(const ServeEvent& event) {
  // The writer is tied to this string, so the string is declared first and outlives it.
  std::string out;
  json::Writer writer(out);
  json::write(writer, event);
  return out;
}

// PermissionRequest is alternative 13 and gives "permission_request". The view points at a string
// literal, so it stays valid after the event is gone; the event must hold a value, as a valueless
// variant has no entry in the table.
std::string_view event_name(const ServeEvent& event) { return ev::kEventNames[event.index()]; }

}  // namespace vireton::serve
