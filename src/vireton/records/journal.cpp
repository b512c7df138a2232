#include "vireton/records/journal.h"

#include <array>
#include <type_traits>

#include "vireton/base/json/error.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"
#include "vireton/records/json_helpers.h"

namespace vireton::records {

namespace {

using json::Presence;
using json::Value;

constexpr std::string_view kTags[] = {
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
static_assert(std::size(kTags) == kMissionEventKinds);

constexpr json::TaggedShape kEventShape{
    .tag = "event",
    .expectation = "internally tagged enum MissionEvent",
    .variants = kTags,
    .integer_index = true,
};

// The kinds' members in written order. The shapes are never read from an
// array (a line is always an object), so their texts only name the kind.
constexpr json::Field kCreated[] = {{"state"}};
constexpr json::Field kTransition[] = {{"from"}, {"to"}, {"cause"}};
constexpr json::Field kPlanRevised[] = {{"nodes"}, {"active_node", Presence::optional}, {"cause"}};
constexpr json::Field kContractAmended[] = {{"expected_revision"}, {"contract"}, {"reason"}};
constexpr json::Field kOutcomeDecided[] = {
    {"decision"}, {"reason"}, {"checkpoint", Presence::optional}};
constexpr json::Field kIntent[] = {{"intent"}};
constexpr json::Field kResult[] = {
    {"call_id"}, {"tool"}, {"succeeded"}, {"result_hash"}, {"changed_paths"}};
constexpr json::Field kApproval[] = {{"lease_id"}, {"capability"}, {"allowed"}};
constexpr json::Field kKnowledge[] = {{"record"}};
constexpr json::Field kCompacted[] = {
    {"generation"}, {"source_start"}, {"source_end"}, {"manifest_hash"}};
constexpr json::Field kChild[] = {{"child"}};
constexpr json::Field kVerdict[] = {{"proof"}, {"verdict"}};
constexpr json::Field kEnvironment[] = {{"status"}, {"evidence_hash"}};
constexpr json::Field kCheckpoint[] = {{"id"}, {"safe"}};

constexpr std::array<json::RecordShape, kMissionEventKinds> kKindShapes{{
    {.expectation = "struct variant MissionEvent::Created", .fields = kCreated},
    {.expectation = "struct variant MissionEvent::Transition", .fields = kTransition},
    {.expectation = "struct variant MissionEvent::PlanRevised", .fields = kPlanRevised},
    {.expectation = "struct variant MissionEvent::ContractAmended", .fields = kContractAmended},
    {.expectation = "struct variant MissionEvent::OutcomeDecided", .fields = kOutcomeDecided},
    {.expectation = "struct variant MissionEvent::ConsequentialIntent", .fields = kIntent},
    {.expectation = "struct variant MissionEvent::ConsequentialResult", .fields = kResult},
    {.expectation = "struct variant MissionEvent::ApprovalDecision", .fields = kApproval},
    {.expectation = "struct variant MissionEvent::KnowledgeRecorded", .fields = kKnowledge},
    {.expectation = "struct variant MissionEvent::Compacted", .fields = kCompacted},
    {.expectation = "struct variant MissionEvent::ChildHandoff", .fields = kChild},
    {.expectation = "struct variant MissionEvent::VerifierVerdict", .fields = kVerdict},
    {.expectation = "struct variant MissionEvent::EnvironmentVerification", .fields = kEnvironment},
    {.expectation = "struct variant MissionEvent::Checkpoint", .fields = kCheckpoint},
}};

constexpr std::string_view kEnvelopeNames[] = {"sequence", "at", "previous_hash", "hash"};

// Writes the kind's own members (after the tag).
struct MemberWriter {
  json::Writer& w;

  void operator()(const CreatedEvent& e) const { serialize_journal_state_field(w, e.state); }
  void operator()(const TransitionEvent& e) const {
    serialize_phase_field(w, "from", e.from);
    serialize_phase_field(w, "to", e.to);
    w.key("cause").string(e.cause);
  }
  void operator()(const PlanRevisedEvent& e) const {
    serialize_journal_nodes_field(w, e.nodes);
    w.key("active_node");
    detail::write_optional_string(w, e.active_node);
    w.key("cause").string(e.cause);
  }
  void operator()(const ContractAmendedEvent& e) const {
    w.key("expected_revision").u64(e.expected_revision);
    serialize_journal_contract_field(w, e.contract);
    w.key("reason").string(e.reason);
  }
  void operator()(const OutcomeDecidedEvent& e) const {
    serialize_journal_decision_field(w, e.decision);
    w.key("reason").string(e.reason);
    w.key("checkpoint");
    detail::write_optional_string(w, e.checkpoint);
  }
  void operator()(const ConsequentialIntentEvent& e) const {
    serialize_journal_intent_field(w, e.intent);
  }
  void operator()(const ConsequentialResultEvent& e) const {
    w.key("call_id").string(e.call_id);
    w.key("tool").string(e.tool);
    w.key("succeeded").boolean(e.succeeded);
    w.key("result_hash").string(e.result_hash);
    w.key("changed_paths");
    detail::write_strings(w, e.changed_paths);
  }
  void operator()(const ApprovalDecisionEvent& e) const {
    w.key("lease_id").string(e.lease_id);
    w.key("capability").string(e.capability);
    w.key("allowed").boolean(e.allowed);
  }
  void operator()(const KnowledgeRecordedEvent& e) const {
    serialize_journal_record_field(w, e.record);
  }
  void operator()(const CompactedEvent& e) const {
    w.key("generation").u64(e.generation);
    w.key("source_start").u64(e.source_start);
    w.key("source_end").u64(e.source_end);
    w.key("manifest_hash").string(e.manifest_hash);
  }
  void operator()(const ChildHandoffEvent& e) const { serialize_journal_child_field(w, e.child); }
  void operator()(const VerifierVerdictEvent& e) const {
    serialize_journal_proof_field(w, e.proof);
    serialize_verdict_field(w, "verdict", e.verdict);
  }
  void operator()(const EnvironmentVerificationEvent& e) const {
    w.key("status").string(e.status);
    w.key("evidence_hash").string(e.evidence_hash);
  }
  void operator()(const CheckpointEvent& e) const {
    w.key("id").string(e.id);
    w.key("safe").boolean(e.safe);
  }
};

// Reads the kind's members; `read` gets each member's position and value.
template <typename E, typename F>
MissionEvent read_kind(const json::TaggedRest& rest, MissionEventKind kind, F&& read) {
  E e;
  json::read_record(rest, kKindShapes[static_cast<std::size_t>(kind)],
                    [&](std::size_t field, const Value& x) { read(e, field, x); });
  return e;
}

MissionEvent read_event_members(const json::TaggedRest& rest, MissionEventKind kind) {
  using K = MissionEventKind;
  switch (kind) {
    case K::created:
      return read_kind<CreatedEvent>(rest, kind, [](CreatedEvent& e, std::size_t, const Value& x) {
        e.state = read_mission_state(x);
      });
    case K::transition:
      return read_kind<TransitionEvent>(rest, kind,
                                        [](TransitionEvent& e, std::size_t f, const Value& x) {
                                          if (f == 0) e.from = read_mission_phase(x);
                                          if (f == 1) e.to = read_mission_phase(x);
                                          if (f == 2) e.cause = json::read_string(x);
                                        });
    case K::plan_revised:
      return read_kind<PlanRevisedEvent>(rest, kind,
                                         [](PlanRevisedEvent& e, std::size_t f, const Value& x) {
                                           if (f == 0) e.nodes = json::read_list(x, read_plan_node);
                                           if (f == 1) e.active_node = json::read_string(x);
                                           if (f == 2) e.cause = json::read_string(x);
                                         });
    case K::contract_amended:
      return read_kind<ContractAmendedEvent>(
          rest, kind, [](ContractAmendedEvent& e, std::size_t f, const Value& x) {
            if (f == 0) e.expected_revision = json::read_u64(x);
            if (f == 1) e.contract = read_mission_contract(x);
            if (f == 2) e.reason = json::read_string(x);
          });
    case K::outcome_decided:
      return read_kind<OutcomeDecidedEvent>(
          rest, kind, [](OutcomeDecidedEvent& e, std::size_t f, const Value& x) {
            if (f == 0) e.decision = read_outcome_decision(x);
            if (f == 1) e.reason = json::read_string(x);
            if (f == 2) e.checkpoint = json::read_string(x);
          });
    case K::consequential_intent:
      return read_kind<ConsequentialIntentEvent>(
          rest, kind, [](ConsequentialIntentEvent& e, std::size_t, const Value& x) {
            e.intent = read_action_intent(x);
          });
    case K::consequential_result:
      return read_kind<ConsequentialResultEvent>(
          rest, kind, [](ConsequentialResultEvent& e, std::size_t f, const Value& x) {
            if (f == 0) e.call_id = json::read_string(x);
            if (f == 1) e.tool = json::read_string(x);
            if (f == 2) e.succeeded = json::read_bool(x);
            if (f == 3) e.result_hash = json::read_string(x);
            if (f == 4) e.changed_paths = json::read_string_list(x);
          });
    case K::approval_decision:
      return read_kind<ApprovalDecisionEvent>(
          rest, kind, [](ApprovalDecisionEvent& e, std::size_t f, const Value& x) {
            if (f == 0) e.lease_id = json::read_string(x);
            if (f == 1) e.capability = json::read_string(x);
            if (f == 2) e.allowed = json::read_bool(x);
          });
    case K::knowledge_recorded:
      return read_kind<KnowledgeRecordedEvent>(
          rest, kind, [](KnowledgeRecordedEvent& e, std::size_t, const Value& x) {
            e.record = read_knowledge_record(x);
          });
    case K::compacted:
      return read_kind<CompactedEvent>(rest, kind,
                                       [](CompactedEvent& e, std::size_t f, const Value& x) {
                                         if (f == 0) e.generation = json::read_u64(x);
                                         if (f == 1) e.source_start = json::read_u64(x);
                                         if (f == 2) e.source_end = json::read_u64(x);
                                         if (f == 3) e.manifest_hash = json::read_string(x);
                                       });
    case K::child_handoff:
      return read_kind<ChildHandoffEvent>(rest, kind,
                                          [](ChildHandoffEvent& e, std::size_t, const Value& x) {
                                            e.child = read_child_record(x);
                                          });
    case K::verifier_verdict:
      return read_kind<VerifierVerdictEvent>(
          rest, kind, [](VerifierVerdictEvent& e, std::size_t f, const Value& x) {
            if (f == 0) e.proof = read_proof_record(x);
            if (f == 1) e.verdict = read_verification_verdict(x);
          });
    case K::environment_verification:
      return read_kind<EnvironmentVerificationEvent>(
          rest, kind, [](EnvironmentVerificationEvent& e, std::size_t f, const Value& x) {
            if (f == 0) e.status = json::read_string(x);
            if (f == 1) e.evidence_hash = json::read_string(x);
          });
    case K::checkpoint:
      return read_kind<CheckpointEvent>(rest, kind,
                                        [](CheckpointEvent& e, std::size_t f, const Value& x) {
                                          if (f == 0) e.id = json::read_string(x);
                                          if (f == 1) e.safe = json::read_bool(x);
                                        });
  }
  return CreatedEvent{};  // unreachable: the tag reader only yields the fourteen kinds
}

Envelope read_envelope(const Value& v) {
  if (!v.is_object()) json::fail_type(v, "struct Envelope");
  Envelope out;
  bool seen[std::size(kEnvelopeNames)] = {};
  std::vector<const json::Member*> rest;
  rest.reserve(v.as_object().size());
  for (const json::Member& m : v.as_object()) {
    std::size_t i = 0;
    while (i < std::size(kEnvelopeNames) && kEnvelopeNames[i] != m.name) ++i;
    if (i == std::size(kEnvelopeNames)) {
      rest.push_back(&m);
      continue;
    }
    if (seen[i]) json::fail(m.name_position, json::duplicate_field(m.name));
    seen[i] = true;
    switch (i) {
      case 0: out.sequence = json::read_u64(m.value); break;
      case 1: out.at = json::read_string(m.value); break;
      case 2: out.previous_hash = json::read_string(m.value); break;
      default: out.hash = json::read_string(m.value); break;
    }
  }
  for (std::size_t i = 0; i < std::size(kEnvelopeNames); ++i) {
    if (!seen[i]) json::fail(v.position(), json::missing_field(kEnvelopeNames[i]));
  }
  out.event = read_mission_event(rest, v.position());
  return out;
}

}  // namespace

MissionEventKind event_kind(const MissionEvent& event) {
  return static_cast<MissionEventKind>(event.index());
}

std::string_view event_tag(MissionEventKind kind) { return kTags[static_cast<std::size_t>(kind)]; }

void write_event_members(json::Writer& w, const MissionEvent& event) {
  w.key("event").string(event_tag(event_kind(event)));
  std::visit(MemberWriter{w}, event);
}

std::string write_journal_hash_input(std::uint64_t sequence, std::string_view at,
                                     std::string_view previous_hash, const MissionEvent& event) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_array();
  w.u64(sequence);
  w.string(at);
  w.string(previous_hash);
  w.begin_object();
  write_event_members(w, event);
  w.end_object();
  w.end_array();
  return out;
}

std::string write_journal_line(const Envelope& e) {
  std::string out;
  out.reserve(256);
  json::Writer w(out);
  w.begin_object();
  w.key("sequence").u64(e.sequence);
  w.key("at").string(e.at);
  w.key("previous_hash").string(e.previous_hash);
  w.key("hash").string(e.hash);
  write_event_members(w, e.event);
  w.end_object();
  return out;
}

Envelope parse_journal_envelope(std::string_view line) {
  return json::read_text(line, read_envelope);
}

MissionEvent read_mission_event(std::span<const json::Member* const> members,
                                json::Position where) {
  const json::Tagged tagged = json::read_tagged(members, where, kEventShape);
  return read_event_members(tagged.rest, static_cast<MissionEventKind>(tagged.variant));
}

std::optional<std::size_t> event_member_index(MissionEventKind kind, std::string_view name) {
  return detail::match_field(kKindShapes[static_cast<std::size_t>(kind)], name);
}

}  // namespace vireton::records
