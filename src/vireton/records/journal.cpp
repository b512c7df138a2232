/*
 * Turns journal envelopes into single JSON lines and back, and builds the text that a line's hash
 * is computed over. Binding tables name the members of each event and of the envelope, and the
 * writers and both readers work from these same tables. Parsing first tries a direct pass over the
 * text; if that declines or fails, the line is parsed into a tree and read again, and that second
 * result or error is the one the caller gets. The tag table, the variant's alternatives and the
 * kind enum must keep one common order, because a kind is used as an index into all of them.
 */
#include "vireton/records/journal.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "vireton/base/json/cursor.h"
#include "vireton/base/json/read.h"
#include "vireton/base/json/write.h"
#include "vireton/records/mission_state_json.h"

namespace vireton::records {

// The events' and the envelope's JSON bindings: only this file reads and
// writes them.
inline const auto& json_binding(std::type_identity<CreatedEvent>) {
  // The member names and their order in these event tables decide the bytes of the hash input as
  // well as the line. Renaming, moving or adding a member therefore changes the hash recomputed
  // for lines already stored.
  static constexpr auto kBinding = json::record("struct variant MissionEvent::Created",
                                                json::member("state", &CreatedEvent::state));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<TransitionEvent>) {
  static constexpr auto kBinding = json::record(
      "struct variant MissionEvent::Transition", json::member("from", &TransitionEvent::from),
      json::member("to", &TransitionEvent::to), json::member("cause", &TransitionEvent::cause));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<PlanRevisedEvent>) {
  static constexpr auto kBinding = json::record(
      "struct variant MissionEvent::PlanRevised", json::member("nodes", &PlanRevisedEvent::nodes),
      json::member("active_node", &PlanRevisedEvent::active_node),
      json::member("cause", &PlanRevisedEvent::cause));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<ContractAmendedEvent>) {
  static constexpr auto kBinding =
      json::record("struct variant MissionEvent::ContractAmended",
                   json::member("expected_revision", &ContractAmendedEvent::expected_revision),
                   json::member("contract", &ContractAmendedEvent::contract),
                   json::member("reason", &ContractAmendedEvent::reason));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<OutcomeDecidedEvent>) {
  static constexpr auto kBinding =
      json::record("struct variant MissionEvent::OutcomeDecided",
                   json::member("decision", &OutcomeDecidedEvent::decision),
                   json::member("reason", &OutcomeDecidedEvent::reason),
                   json::member("checkpoint", &OutcomeDecidedEvent::checkpoint));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<ConsequentialIntentEvent>) {
  static constexpr auto kBinding =
      json::record("struct variant MissionEvent::ConsequentialIntent",
                   json::member("intent", &ConsequentialIntentEvent::intent));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<ConsequentialResultEvent>) {
  // An event member must not be called sequence, at, previous_hash, hash or event: the readers
  // offer each name to the envelope first, so the event would never receive it. Hence result_hash
  // here, not hash.
  static constexpr auto kBinding =
      json::record("struct variant MissionEvent::ConsequentialResult",
                   json::member("call_id", &ConsequentialResultEvent::call_id),
                   json::member("tool", &ConsequentialResultEvent::tool),
                   json::member("succeeded", &ConsequentialResultEvent::succeeded),
                   json::member("result_hash", &ConsequentialResultEvent::result_hash),
                   json::member("changed_paths", &ConsequentialResultEvent::changed_paths));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<ApprovalDecisionEvent>) {
  static constexpr auto kBinding =
      json::record("struct variant MissionEvent::ApprovalDecision",
                   json::member("lease_id", &ApprovalDecisionEvent::lease_id),
                   json::member("capability", &ApprovalDecisionEvent::capability),
                   json::member("allowed", &ApprovalDecisionEvent::allowed));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<KnowledgeRecordedEvent>) {
  static constexpr auto kBinding =
      json::record("struct variant MissionEvent::KnowledgeRecorded",
                   json::member("record", &KnowledgeRecordedEvent::record));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<CompactedEvent>) {
  static constexpr auto kBinding =
      json::record("struct variant MissionEvent::Compacted",
                   json::member("generation", &CompactedEvent::generation),
                   json::member("source_start", &CompactedEvent::source_start),
                   json::member("source_end", &CompactedEvent::source_end),
                   json::member("manifest_hash", &CompactedEvent::manifest_hash));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<ChildHandoffEvent>) {
  static constexpr auto kBinding = json::record("struct variant MissionEvent::ChildHandoff",
                                                json::member("child", &ChildHandoffEvent::child));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<VerifierVerdictEvent>) {
  static constexpr auto kBinding =
      json::record("struct variant MissionEvent::VerifierVerdict",
                   json::member("proof", &VerifierVerdictEvent::proof),
                   json::member("verdict", &VerifierVerdictEvent::verdict));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<EnvironmentVerificationEvent>) {
  static constexpr auto kBinding =
      json::record("struct variant MissionEvent::EnvironmentVerification",
                   json::member("status", &EnvironmentVerificationEvent::status),
                   json::member("evidence_hash", &EnvironmentVerificationEvent::evidence_hash));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<CheckpointEvent>) {
  static constexpr auto kBinding = json::record("struct variant MissionEvent::Checkpoint",
                                                json::member("id", &CheckpointEvent::id),
                                                json::member("safe", &CheckpointEvent::safe));
  return kBinding;
}
inline json::TaggedBinding json_binding(std::type_identity<MissionEvent>) {
  // Position in the tag list is the variant index, so "transition" and the integer 1 both select
  // TransitionEvent.
  return json::tagged({.tag = "event",
                       .expectation = "internally tagged enum MissionEvent",
                       .variants = kMissionEventTags,
                       .integer_index = true});
}

// The envelope's own members; the event's members share its object.
inline const auto& json_binding(std::type_identity<Envelope>) {
  // The array form is off because the event's members lie in the same object and are told apart by
  // name alone.
  static constexpr auto kBinding =
      json::record(json::RecordForm{.expectation = "struct Envelope", .array_form = false},
                   json::member("sequence", &Envelope::sequence), json::member("at", &Envelope::at),
                   json::member("previous_hash", &Envelope::previous_hash),
                   json::member("hash", &Envelope::hash));
  return kBinding;
}

namespace {

const json::TaggedShape& event_shape() {
  // Built on the first call and kept, so reading or writing a line does not rebuild the shape.
  static const json::TaggedShape shape = json_binding(std::type_identity<MissionEvent>{}).shape;
  return shape;
}

}  // namespace

Envelope read_journal_envelope(const json::Value& v) {
  Envelope out;
  // Collects what the envelope does not claim, the tag included, in line order. The pointers refer
  // into v and are used up before this function returns.
  std::vector<const json::Member*> rest;
  if (v.is_object()) rest.reserve(v.as_object().size());
  json::read_fields(v, json_binding(std::type_identity<Envelope>{}), out,
                    [&](const json::Member& m) { rest.push_back(&m); });
  // The tag is looked for only after all members are gathered, so here it may stand anywhere in
  // the object.
  out.event = read_mission_event(rest, v.position());
  return out;
}

namespace {

template <std::size_t... I>
void emplace_event(MissionEvent& event, std::size_t kind, std::index_sequence<I...>) {
  (void)((kind == I && (event.emplace<I>(), true)) || ...);
}

// The line read straight from its text, as read_journal_envelope reads its tree.
// False when the line is not in the order this system writes (an event
// member before the tag): the tree reads that one.
bool read_envelope_direct(std::string_view line, Envelope& out) {
  json::Cursor c(line);
  c.begin_object();
  // Stays in use across both loops, since envelope members may come before or after the tag.
  json::MembersReader head(json_binding(std::type_identity<Envelope>{}), out);
  const json::TaggedShape& shape = event_shape();
  std::string_view name;
  while (c.next_member(name)) {
    if (head.member(c, name)) continue;
    // Without the tag the target type is still unknown, so this member cannot be decoded yet; an
    // unknown member in this place also sends the line to the tree.
    if (name != shape.tag) return false;
    // The number of variants stands for "no such kind"; a failed search, a negative number or a
    // non-integer all end at this value and are rejected below.
    std::size_t kind = shape.variants.size();
    if (c.peek() == json::Kind::string) {
      const std::string_view tag = c.string_view();
      kind = static_cast<std::size_t>(
          std::find(shape.variants.begin(), shape.variants.end(), tag) - shape.variants.begin());
    } else {
      const json::Value index = c.scalar();
      if (index.kind() == json::Kind::unsigned_integer) {
        // Clamped before the narrowing cast, so a huge index cannot wrap round to a valid kind
        // where size_t is narrower than 64 bits: 20 becomes 14 and is refused.
        kind = static_cast<std::size_t>(
            std::min<std::uint64_t>(index.as_unsigned(), shape.variants.size()));
      }
    }
    if (kind >= shape.variants.size()) c.mismatch();
    // The alternative must exist before the visit, which then fills it in place; members start
    // from their defaults.
    emplace_event(out.event, kind, std::make_index_sequence<kMissionEventKinds>{});
    std::visit(
        [&](auto& event) {
          using Event = std::decay_t<decltype(event)>;
          json::MembersReader body(json_binding(std::type_identity<Event>{}), event);
          // Goes on with the same object from just after the tag's value. The envelope gets the
          // first chance at each name, a second tag is an error, and unknown members are skipped.
          while (c.next_member(name)) {
            if (head.member(c, name)) continue;
            if (name == shape.tag) c.mismatch();
            if (!body.member(c, name)) c.skip();
          }
          body.finish(c);
        },
        out.event);
    // Can run only now, because the last envelope member may have been the line's last member.
    head.finish(c);
    c.finish();
    return true;
  }
  c.mismatch();  // no tag
}

}  // namespace

MissionEventKind event_kind(const MissionEvent& event) {
  // Relies on the variant's alternatives standing in the enum's order; the static_assert in the
  // header checks their number, not their order.
  return static_cast<MissionEventKind>(event.index());
}

std::string_view event_tag(MissionEventKind kind) {
  // There is no range check, so the kind must be one of the enumerators.
  return kMissionEventTags[static_cast<std::size_t>(kind)];
}

void write_event_members(json::Writer& w, const MissionEvent& event) {
  json::write_alternative(w, event_shape(), event);
}

std::string write_journal_hash_input(std::uint64_t sequence, std::string_view at,
                                     std::string_view previous_hash, const MissionEvent& event) {
  // The line's own hash is left out, as it is computed from this text. Sequence 7 with a
  // checkpoint gives [7,"t","p",{"event":"checkpoint","id":"c1","safe":true}], where t and p are
  // the time and previous hash.
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_array();
  w.u64(sequence);
  w.string(at);
  w.string(previous_hash);
  json::write(w, event);
  w.end_array();
  return out;
}

std::string write_journal_line(const Envelope& e) {
  std::string out;
  out.reserve(256);
  json::Writer w(out);
  w.begin_object();
  // Envelope members go first and the tag leads the event's members, which is the order the direct
  // reader accepts without falling back to the tree.
  json::write_fields(w, e);
  write_event_members(w, e.event);
  w.end_object();
  return out;
}

Envelope parse_journal_envelope(std::string_view line) {
  try {
    // Declared inside the try, so a half-filled envelope is dropped before the second reading.
    Envelope out;
    // A line refused here may still be accepted by the tree, but one accepted here is never
    // checked again. The direct reader must therefore not admit anything that the tree reader
    // would reject.
    if (read_envelope_direct(line, out)) return out;
  } catch (const Error&) {
    // Read again below: the tree's reader words the first fault.
  }
  return json::read_text(line, read_journal_envelope);
}

MissionEvent read_mission_event(std::span<const json::Member* const> members,
                                json::Position where) {
  // Two steps: read_tagged settles the kind from the tag among the members, then read_alternative
  // decodes that kind into the variant.
  return json::read_alternative<MissionEvent>(json::read_tagged(members, where, event_shape()));
}

}  // namespace vireton::records
