#pragma once
// The journal line: an envelope (sequence, at, previous_hash, hash) and, in
// the same object, one of fourteen mission events tagged by "event"; and
// the canonical hash input the line's hash is computed over.
//
//   std::string input = write_journal_hash_input(seq, at, prev, event);
//   Envelope e{seq, at, prev, hash_text(input), event};
//   std::string line = write_journal_line(e);      // no line feed
//   Envelope back = parse_journal_envelope(line);  // errors end " at line 1 column N"
//
// The hash input is rebuilt from the values read, so member order,
// whitespace, escapes and unknown members of a stored line do not change it.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vireton/base/json/bind.h"
#include "vireton/base/json/value.h"
#include "vireton/base/json/write.h"
#include "vireton/records/mission_enums.h"
#include "vireton/records/mission_state.h"

namespace vireton::records {

enum class MissionEventKind : std::uint8_t {
  created,
  transition,
  plan_revised,
  contract_amended,
  outcome_decided,
  consequential_intent,
  consequential_result,
  approval_decision,
  knowledge_recorded,
  compacted,
  child_handoff,
  verifier_verdict,
  environment_verification,
  checkpoint,
};
inline constexpr std::size_t kMissionEventKinds = 14;

struct CreatedEvent {
  MissionState state;
  friend bool operator==(const CreatedEvent&, const CreatedEvent&) = default;
};
inline const auto& json_binding(std::type_identity<CreatedEvent>) {
  static constexpr auto kBinding = json::record("struct variant MissionEvent::Created",
                                                json::member("state", &CreatedEvent::state));
  return kBinding;
}

struct TransitionEvent {
  MissionPhase from = MissionPhase::intake;
  MissionPhase to = MissionPhase::intake;
  std::string cause;
  friend bool operator==(const TransitionEvent&, const TransitionEvent&) = default;
};
inline const auto& json_binding(std::type_identity<TransitionEvent>) {
  static constexpr auto kBinding = json::record(
      "struct variant MissionEvent::Transition", json::member("from", &TransitionEvent::from),
      json::member("to", &TransitionEvent::to), json::member("cause", &TransitionEvent::cause));
  return kBinding;
}

struct PlanRevisedEvent {
  std::vector<PlanNode> nodes;
  std::optional<std::string> active_node;
  std::string cause;
  friend bool operator==(const PlanRevisedEvent&, const PlanRevisedEvent&) = default;
};
inline const auto& json_binding(std::type_identity<PlanRevisedEvent>) {
  static constexpr auto kBinding = json::record(
      "struct variant MissionEvent::PlanRevised", json::member("nodes", &PlanRevisedEvent::nodes),
      json::member("active_node", &PlanRevisedEvent::active_node),
      json::member("cause", &PlanRevisedEvent::cause));
  return kBinding;
}

struct ContractAmendedEvent {
  std::uint64_t expected_revision = 0;
  MissionContract contract;
  std::string reason;
  friend bool operator==(const ContractAmendedEvent&, const ContractAmendedEvent&) = default;
};
inline const auto& json_binding(std::type_identity<ContractAmendedEvent>) {
  static constexpr auto kBinding =
      json::record("struct variant MissionEvent::ContractAmended",
                   json::member("expected_revision", &ContractAmendedEvent::expected_revision),
                   json::member("contract", &ContractAmendedEvent::contract),
                   json::member("reason", &ContractAmendedEvent::reason));
  return kBinding;
}

struct OutcomeDecidedEvent {
  OutcomeDecision decision = OutcomeDecision::accepted;
  std::string reason;
  std::optional<std::string> checkpoint;
  friend bool operator==(const OutcomeDecidedEvent&, const OutcomeDecidedEvent&) = default;
};
inline const auto& json_binding(std::type_identity<OutcomeDecidedEvent>) {
  static constexpr auto kBinding =
      json::record("struct variant MissionEvent::OutcomeDecided",
                   json::member("decision", &OutcomeDecidedEvent::decision),
                   json::member("reason", &OutcomeDecidedEvent::reason),
                   json::member("checkpoint", &OutcomeDecidedEvent::checkpoint));
  return kBinding;
}

struct ConsequentialIntentEvent {
  ActionIntent intent;
  friend bool operator==(const ConsequentialIntentEvent&,
                         const ConsequentialIntentEvent&) = default;
};
inline const auto& json_binding(std::type_identity<ConsequentialIntentEvent>) {
  static constexpr auto kBinding =
      json::record("struct variant MissionEvent::ConsequentialIntent",
                   json::member("intent", &ConsequentialIntentEvent::intent));
  return kBinding;
}

struct ConsequentialResultEvent {
  std::string call_id;
  std::string tool;
  bool succeeded = false;
  std::string result_hash;
  std::vector<std::string> changed_paths;  // a list in the caller's order, not a set
  friend bool operator==(const ConsequentialResultEvent&,
                         const ConsequentialResultEvent&) = default;
};
inline const auto& json_binding(std::type_identity<ConsequentialResultEvent>) {
  static constexpr auto kBinding =
      json::record("struct variant MissionEvent::ConsequentialResult",
                   json::member("call_id", &ConsequentialResultEvent::call_id),
                   json::member("tool", &ConsequentialResultEvent::tool),
                   json::member("succeeded", &ConsequentialResultEvent::succeeded),
                   json::member("result_hash", &ConsequentialResultEvent::result_hash),
                   json::member("changed_paths", &ConsequentialResultEvent::changed_paths));
  return kBinding;
}

struct ApprovalDecisionEvent {
  std::string lease_id;
  std::string capability;
  bool allowed = false;
  friend bool operator==(const ApprovalDecisionEvent&, const ApprovalDecisionEvent&) = default;
};
inline const auto& json_binding(std::type_identity<ApprovalDecisionEvent>) {
  static constexpr auto kBinding =
      json::record("struct variant MissionEvent::ApprovalDecision",
                   json::member("lease_id", &ApprovalDecisionEvent::lease_id),
                   json::member("capability", &ApprovalDecisionEvent::capability),
                   json::member("allowed", &ApprovalDecisionEvent::allowed));
  return kBinding;
}

struct KnowledgeRecordedEvent {
  KnowledgeRecord record;
  friend bool operator==(const KnowledgeRecordedEvent&, const KnowledgeRecordedEvent&) = default;
};
inline const auto& json_binding(std::type_identity<KnowledgeRecordedEvent>) {
  static constexpr auto kBinding =
      json::record("struct variant MissionEvent::KnowledgeRecorded",
                   json::member("record", &KnowledgeRecordedEvent::record));
  return kBinding;
}

struct CompactedEvent {
  std::uint64_t generation = 0;
  std::uint64_t source_start = 0;
  std::uint64_t source_end = 0;
  std::string manifest_hash;
  friend bool operator==(const CompactedEvent&, const CompactedEvent&) = default;
};
inline const auto& json_binding(std::type_identity<CompactedEvent>) {
  static constexpr auto kBinding =
      json::record("struct variant MissionEvent::Compacted",
                   json::member("generation", &CompactedEvent::generation),
                   json::member("source_start", &CompactedEvent::source_start),
                   json::member("source_end", &CompactedEvent::source_end),
                   json::member("manifest_hash", &CompactedEvent::manifest_hash));
  return kBinding;
}

struct ChildHandoffEvent {
  ChildRecord child;
  friend bool operator==(const ChildHandoffEvent&, const ChildHandoffEvent&) = default;
};
inline const auto& json_binding(std::type_identity<ChildHandoffEvent>) {
  static constexpr auto kBinding = json::record("struct variant MissionEvent::ChildHandoff",
                                                json::member("child", &ChildHandoffEvent::child));
  return kBinding;
}

struct VerifierVerdictEvent {
  ProofRecord proof;
  VerificationVerdict verdict = VerificationVerdict::unverified;
  friend bool operator==(const VerifierVerdictEvent&, const VerifierVerdictEvent&) = default;
};
inline const auto& json_binding(std::type_identity<VerifierVerdictEvent>) {
  static constexpr auto kBinding =
      json::record("struct variant MissionEvent::VerifierVerdict",
                   json::member("proof", &VerifierVerdictEvent::proof),
                   json::member("verdict", &VerifierVerdictEvent::verdict));
  return kBinding;
}

struct EnvironmentVerificationEvent {
  std::string status;
  std::string evidence_hash;
  friend bool operator==(const EnvironmentVerificationEvent&,
                         const EnvironmentVerificationEvent&) = default;
};
inline const auto& json_binding(std::type_identity<EnvironmentVerificationEvent>) {
  static constexpr auto kBinding =
      json::record("struct variant MissionEvent::EnvironmentVerification",
                   json::member("status", &EnvironmentVerificationEvent::status),
                   json::member("evidence_hash", &EnvironmentVerificationEvent::evidence_hash));
  return kBinding;
}

struct CheckpointEvent {
  std::string id;
  bool safe = false;
  friend bool operator==(const CheckpointEvent&, const CheckpointEvent&) = default;
};
inline const auto& json_binding(std::type_identity<CheckpointEvent>) {
  static constexpr auto kBinding = json::record("struct variant MissionEvent::Checkpoint",
                                                json::member("id", &CheckpointEvent::id),
                                                json::member("safe", &CheckpointEvent::safe));
  return kBinding;
}

// The alternatives stand in MissionEventKind's order: index() is the kind.
using MissionEvent =
    std::variant<CreatedEvent, TransitionEvent, PlanRevisedEvent, ContractAmendedEvent,
                 OutcomeDecidedEvent, ConsequentialIntentEvent, ConsequentialResultEvent,
                 ApprovalDecisionEvent, KnowledgeRecordedEvent, CompactedEvent, ChildHandoffEvent,
                 VerifierVerdictEvent, EnvironmentVerificationEvent, CheckpointEvent>;
static_assert(std::variant_size_v<MissionEvent> == kMissionEventKinds);

// Tagged by "event"; a stored line may also give the kind's index.
inline constexpr std::string_view kMissionEventTags[] = {
    "created",
    "transition",
    "plan_revised",
    "contract_amended",
    "outcome_decided",
    "consequential_intent",
    "consequential_result",
    "approval_decision",
    "knowledge_recorded",
    "compacted",
    "child_handoff",
    "verifier_verdict",
    "environment_verification",
    "checkpoint",
};
static_assert(std::size(kMissionEventTags) == kMissionEventKinds);

inline json::TaggedBinding json_binding(std::type_identity<MissionEvent>) {
  return json::tagged({.tag = "event",
                       .expectation = "internally tagged enum MissionEvent",
                       .variants = kMissionEventTags,
                       .integer_index = true});
}

MissionEventKind event_kind(const MissionEvent& event);
// The "event" tag: "created", "transition", … "checkpoint".
std::string_view event_tag(MissionEventKind kind);

struct Envelope {
  std::uint64_t sequence = 0;
  std::string at;             // UTC RFC 3339 text; read as any string
  std::string previous_hash;  // "" on the first line
  std::string hash;           // read as any string
  MissionEvent event;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The envelope's own members; the event's members share its object.
inline const auto& json_binding(std::type_identity<Envelope>) {
  static constexpr auto kBinding =
      json::record(json::RecordForm{.expectation = "struct Envelope", .array_form = false},
                   json::member("sequence", &Envelope::sequence), json::member("at", &Envelope::at),
                   json::member("previous_hash", &Envelope::previous_hash),
                   json::member("hash", &Envelope::hash));
  return kBinding;
}

// Writes the event's members into the open object: "event" with the tag,
// then the kind's members in order (absent optionals as null).
void write_event_members(json::Writer& w, const MissionEvent& event);

// The canonical hash input: the compact array [sequence, at,
// previous_hash, {event object}].
std::string write_journal_hash_input(std::uint64_t sequence, std::string_view at,
                                     std::string_view previous_hash, const MissionEvent& event);

// The compact line: the four envelope members, then the event's members;
// without the line feed that ends it in the file.
std::string write_journal_line(const Envelope& envelope);

// Reads one line (without its line feed). Failures throw json::ReadError
// whose text ends " at line {} column {}".
Envelope parse_journal_envelope(std::string_view line);

// Decodes the event from a line's members that are not envelope members,
// in line order; `where` is the line object's position (reported by
// "missing field"). Failures throw json::ReadError with the bare reason.
MissionEvent read_mission_event(std::span<const json::Member* const> members, json::Position where);

}  // namespace vireton::records
