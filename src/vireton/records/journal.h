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

#include "vireton/base/json/value.h"
#include "vireton/records/mission_enums.h"
#include "vireton/records/mission_state.h"

namespace vireton::json {
class Writer;
}  // namespace vireton::json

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

struct TransitionEvent {
  MissionPhase from = MissionPhase::intake;
  MissionPhase to = MissionPhase::intake;
  std::string cause;
  friend bool operator==(const TransitionEvent&, const TransitionEvent&) = default;
};

struct PlanRevisedEvent {
  std::vector<PlanNode> nodes;
  std::optional<std::string> active_node;
  std::string cause;
  friend bool operator==(const PlanRevisedEvent&, const PlanRevisedEvent&) = default;
};

struct ContractAmendedEvent {
  std::uint64_t expected_revision = 0;
  MissionContract contract;
  std::string reason;
  friend bool operator==(const ContractAmendedEvent&, const ContractAmendedEvent&) = default;
};

struct OutcomeDecidedEvent {
  OutcomeDecision decision = OutcomeDecision::accepted;
  std::string reason;
  std::optional<std::string> checkpoint;
  friend bool operator==(const OutcomeDecidedEvent&, const OutcomeDecidedEvent&) = default;
};

struct ConsequentialIntentEvent {
  ActionIntent intent;
  friend bool operator==(const ConsequentialIntentEvent&,
                         const ConsequentialIntentEvent&) = default;
};

struct ConsequentialResultEvent {
  std::string call_id;
  std::string tool;
  bool succeeded = false;
  std::string result_hash;
  std::vector<std::string> changed_paths;  // a list in the caller's order, not a set
  friend bool operator==(const ConsequentialResultEvent&,
                         const ConsequentialResultEvent&) = default;
};

struct ApprovalDecisionEvent {
  std::string lease_id;
  std::string capability;
  bool allowed = false;
  friend bool operator==(const ApprovalDecisionEvent&, const ApprovalDecisionEvent&) = default;
};

struct KnowledgeRecordedEvent {
  KnowledgeRecord record;
  friend bool operator==(const KnowledgeRecordedEvent&, const KnowledgeRecordedEvent&) = default;
};

struct CompactedEvent {
  std::uint64_t generation = 0;
  std::uint64_t source_start = 0;
  std::uint64_t source_end = 0;
  std::string manifest_hash;
  friend bool operator==(const CompactedEvent&, const CompactedEvent&) = default;
};

struct ChildHandoffEvent {
  ChildRecord child;
  friend bool operator==(const ChildHandoffEvent&, const ChildHandoffEvent&) = default;
};

struct VerifierVerdictEvent {
  ProofRecord proof;
  VerificationVerdict verdict = VerificationVerdict::unverified;
  friend bool operator==(const VerifierVerdictEvent&, const VerifierVerdictEvent&) = default;
};

struct EnvironmentVerificationEvent {
  std::string status;
  std::string evidence_hash;
  friend bool operator==(const EnvironmentVerificationEvent&,
                         const EnvironmentVerificationEvent&) = default;
};

struct CheckpointEvent {
  std::string id;
  bool safe = false;
  friend bool operator==(const CheckpointEvent&, const CheckpointEvent&) = default;
};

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

// Reads one line (without its line feed), straight from its text. Failures
// throw json::ReadError whose text ends " at line {} column {}".
Envelope parse_journal_envelope(std::string_view line);
// The same from a parsed line; failures carry the bare reason.
Envelope read_journal_envelope(const json::Value& v);

// Decodes the event from a line's members that are not envelope members,
// in line order; `where` is the line object's position (reported by
// "missing field"). Failures throw json::ReadError with the bare reason.
MissionEvent read_mission_event(std::span<const json::Member* const> members, json::Position where);

}  // namespace vireton::records
