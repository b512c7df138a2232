/*
 * Maps each mission record to JSON through a compile-time constant that lists its text name and
 * its members, each tied to a struct field by a member pointer. A std::type_identity tag selects
 * the binding, and a field's own type decides its form, so MissionState's binding reaches the
 * other records through its fields. Member order is both the written order and the position in the
 * array form, so reordering changes the hashed bytes and the meaning of stored arrays. A field
 * missing from its binding would be neither written nor read, though operator== would still
 * compare it.
 */
#pragma once
// The JSON bindings of the mission state's records (base/json/bind.h): one
// per record, below its struct's name, for this room's readers and writers
// and their tests. The rest of the system goes through mission_state.h.
//
//   PlanNode n = json::read<PlanNode>(value);
//   json::write(writer, n);                     // compact or pretty, as the writer is

#include <type_traits>

#include "vireton/base/json/bind.h"
#include "vireton/records/environment_record_json.h"
#include "vireton/records/mission_enums.h"
#include "vireton/records/mission_state.h"

namespace vireton::records {

// The return type is deduced from the member list, so this definition must be visible wherever the
// binding is used; that is why the bindings are inline in a header.
inline const auto& json_binding(std::type_identity<MissionIdentity>) {
  // Static storage keeps the returned reference valid after the call, and constexpr means the
  // binding is built at compile time. The other bindings follow the same pattern.
  static constexpr auto kBinding = json::record(
      "struct MissionIdentity", json::member("mission_id", &MissionIdentity::mission_id),
      json::member("parent_id", &MissionIdentity::parent_id),
      json::member("revision", &MissionIdentity::revision),
      json::member("created_at", &MissionIdentity::created_at),
      json::member("last_safe_checkpoint", &MissionIdentity::last_safe_checkpoint));
  return kBinding;
}

// This layout appears in several places: the state's contract, each entry of contract_history, and
// the separate contract member written by serialize_mission_contract_pretty. A change here alters
// all of them.
inline const auto& json_binding(std::type_identity<MissionContract>) {
  static constexpr auto kBinding =
      json::record("struct MissionContract", json::member("outcome", &MissionContract::outcome),
                   json::member("scope", &MissionContract::scope),
                   json::member("exclusions", &MissionContract::exclusions),
                   json::member("constraints", &MissionContract::constraints),
                   json::member("risk", &MissionContract::risk),
                   json::member("definition_of_done", &MissionContract::definition_of_done));
  return kBinding;
}

// The contract is nested in full, not as a difference from the one before, so each history entry
// can be read alone. In array form an entry is the revision number, then the contract, then the
// reason.
inline const auto& json_binding(std::type_identity<ContractRevision>) {
  static constexpr auto kBinding =
      json::record("struct ContractRevision", json::member("revision", &ContractRevision::revision),
                   json::member("contract", &ContractRevision::contract),
                   json::member("reason", &ContractRevision::reason));
  return kBinding;
}

// The decision goes through the OutcomeDecision spellings, so it is written as "revise", not 1.
// The checkpoint is null when there is none.
inline const auto& json_binding(std::type_identity<DecisionRecord>) {
  static constexpr auto kBinding =
      json::record("struct DecisionRecord", json::member("decision", &DecisionRecord::decision),
                   json::member("reason", &DecisionRecord::reason),
                   json::member("contract_revision", &DecisionRecord::contract_revision),
                   json::member("workspace_revision", &DecisionRecord::workspace_revision),
                   json::member("checkpoint", &DecisionRecord::checkpoint));
  return kBinding;
}

// tool_grants is a std::set, so grants added as "write" then "read" are written as
// ["read","write"], and the order of granting never affects the hash. approval_leases becomes an
// object whose member names are the lease ids.
inline const auto& json_binding(std::type_identity<MissionPolicy>) {
  static constexpr auto kBinding = json::record(
      "struct MissionPolicy", json::member("execution_mode", &MissionPolicy::execution_mode),
      json::member("tool_grants", &MissionPolicy::tool_grants),
      json::member("network_allowed", &MissionPolicy::network_allowed),
      json::member("secret_handles_only", &MissionPolicy::secret_handles_only),
      json::member("approval_leases", &MissionPolicy::approval_leases));
  return kBinding;
}

// Seven optional limits come first, then seven plain counters. An unset limit is written as null,
// which stays distinct from a limit of 0, while an untouched counter is written as 0. In array
// form token_limit is at position 0 and tokens_used at 7, so a limit inserted among the first
// seven would shift every counter.
inline const auto& json_binding(std::type_identity<MissionBudget>) {
  static constexpr auto kBinding =
      json::record("struct MissionBudget", json::member("token_limit", &MissionBudget::token_limit),
                   json::member("request_limit", &MissionBudget::request_limit),
                   json::member("time_limit_ms", &MissionBudget::time_limit_ms),
                   json::member("dollar_micros_limit", &MissionBudget::dollar_micros_limit),
                   json::member("tool_limit", &MissionBudget::tool_limit),
                   json::member("child_limit", &MissionBudget::child_limit),
                   json::member("retry_limit", &MissionBudget::retry_limit),
                   json::member("tokens_used", &MissionBudget::tokens_used),
                   json::member("requests_used", &MissionBudget::requests_used),
                   json::member("time_used_ms", &MissionBudget::time_used_ms),
                   json::member("dollar_micros_used", &MissionBudget::dollar_micros_used),
                   json::member("tools_used", &MissionBudget::tools_used),
                   json::member("children_used", &MissionBudget::children_used),
                   json::member("retries_used", &MissionBudget::retries_used));
  return kBinding;
}

// The status is a plain string here, with no table of spellings behind it, so the binding does not
// restrict its values. The dependencies are a list and keep their order.
inline const auto& json_binding(std::type_identity<PlanNode>) {
  static constexpr auto kBinding = json::record(
      "struct PlanNode", json::member("id", &PlanNode::id),
      json::member("dependencies", &PlanNode::dependencies),
      json::member("status", &PlanNode::status), json::member("owner", &PlanNode::owner),
      json::member("expected_output", &PlanNode::expected_output),
      json::member("proof", &PlanNode::proof), json::member("rollback", &PlanNode::rollback));
  return kBinding;
}

// Only phase always has a value. A default focus is written as "intake" followed by four nulls,
// which keeps an absent text distinct from an empty one.
inline const auto& json_binding(std::type_identity<MissionFocus>) {
  static constexpr auto kBinding =
      json::record("struct MissionFocus", json::member("phase", &MissionFocus::phase),
                   json::member("active_node", &MissionFocus::active_node),
                   json::member("current_hypothesis", &MissionFocus::current_hypothesis),
                   json::member("next_action", &MissionFocus::next_action),
                   json::member("stop_reason", &MissionFocus::stop_reason));
  return kBinding;
}

// The kind must be one of the KnowledgeKind spellings, while provenance takes any string. A text
// such as "inferred" is therefore checked in the first and merely stored in the second.
inline const auto& json_binding(std::type_identity<KnowledgeRecord>) {
  static constexpr auto kBinding =
      json::record("struct KnowledgeRecord", json::member("id", &KnowledgeRecord::id),
                   json::member("kind", &KnowledgeRecord::kind),
                   json::member("content", &KnowledgeRecord::content),
                   json::member("provenance", &KnowledgeRecord::provenance),
                   json::member("fresh_at_revision", &KnowledgeRecord::fresh_at_revision));
  return kBinding;
}

// content_hash is carried as an ordinary string; reading does not recompute it from the summary or
// the source.
inline const auto& json_binding(std::type_identity<EvidenceRecord>) {
  static constexpr auto kBinding =
      json::record("struct EvidenceRecord", json::member("id", &EvidenceRecord::id),
                   json::member("source", &EvidenceRecord::source),
                   json::member("content_hash", &EvidenceRecord::content_hash),
                   json::member("workspace_revision", &EvidenceRecord::workspace_revision),
                   json::member("summary", &EvidenceRecord::summary));
  return kBinding;
}

// changed_paths and locks are written in sorted order, so two states that gathered the same paths
// in different orders give the same bytes. snapshots is a list, so its order does count in the
// hash.
inline const auto& json_binding(std::type_identity<WorkspaceState>) {
  static constexpr auto kBinding = json::record(
      "struct WorkspaceState", json::member("root_identity", &WorkspaceState::root_identity),
      json::member("base_revision", &WorkspaceState::base_revision),
      json::member("revision", &WorkspaceState::revision),
      json::member("changed_paths", &WorkspaceState::changed_paths),
      json::member("locks", &WorkspaceState::locks),
      json::member("snapshots", &WorkspaceState::snapshots));
  return kBinding;
}

// The JSON order is set here, whereas build_action_intent fills the struct by the order of its
// field declarations. The two orders are independent, so moving a field in the struct affects the
// builder but not the JSON.
inline const auto& json_binding(std::type_identity<ActionIntent>) {
  static constexpr auto kBinding =
      json::record("struct ActionIntent", json::member("call_id", &ActionIntent::call_id),
                   json::member("tool", &ActionIntent::tool),
                   json::member("input_hash", &ActionIntent::input_hash),
                   json::member("at_workspace_revision", &ActionIntent::at_workspace_revision));
  return kBinding;
}

// The attempt is a string field, so it is written in quotes, as "2" rather than 2. The recovery is
// null when none is recorded.
inline const auto& json_binding(std::type_identity<FailureRecord>) {
  static constexpr auto kBinding =
      json::record("struct FailureRecord", json::member("family", &FailureRecord::family),
                   json::member("attempt", &FailureRecord::attempt),
                   json::member("retryable", &FailureRecord::retryable),
                   json::member("recovery", &FailureRecord::recovery));
  return kBinding;
}

// The contract here is a string, although MissionState has a member of the same name that holds a
// whole record. The type behind the member pointer decides the form, not the member name.
inline const auto& json_binding(std::type_identity<ChildRecord>) {
  static constexpr auto kBinding =
      json::record("struct ChildRecord", json::member("id", &ChildRecord::id),
                   json::member("contract", &ChildRecord::contract),
                   json::member("owner_paths", &ChildRecord::owner_paths),
                   json::member("status", &ChildRecord::status),
                   json::member("handoff_evidence", &ChildRecord::handoff_evidence));
  return kBinding;
}

// A default proof is written with status "required" and null for both bound_revision and
// evidence_id. One made by build_verification_proof has both filled in, and its evidence_id is a
// hash text.
inline const auto& json_binding(std::type_identity<ProofRecord>) {
  static constexpr auto kBinding =
      json::record("struct ProofRecord", json::member("id", &ProofRecord::id),
                   json::member("status", &ProofRecord::status),
                   json::member("bound_revision", &ProofRecord::bound_revision),
                   json::member("evidence_id", &ProofRecord::evidence_id));
  return kBinding;
}

// required_checks is an object of nested proofs, each of which also carries its own id. The
// binding does not compare a proof's id with the key it is stored under, so code that adds a check
// must keep the two in step itself.
inline const auto& json_binding(std::type_identity<VerificationState>) {
  static constexpr auto kBinding = json::record(
      "struct VerificationState", json::member("baseline", &VerificationState::baseline),
      json::member("required_checks", &VerificationState::required_checks),
      json::member("final_verdict", &VerificationState::final_verdict));
  return kBinding;
}

// The name text differs from the struct's name on purpose, as the struct's own comment notes, so a
// rename of the C++ type should leave this string alone.
inline const auto& json_binding(std::type_identity<MissionConversationState>) {
  static constexpr auto kBinding = json::record(
      "struct ConversationState",
      json::member("provider_cursor", &MissionConversationState::provider_cursor),
      json::member("recent_message_start", &MissionConversationState::recent_message_start),
      json::member("recent_message_end", &MissionConversationState::recent_message_end),
      json::member("compaction_generation", &MissionConversationState::compaction_generation));
  return kBinding;
}

// schema_version is handled as an ordinary number: the binding does not compare it with
// kMissionSchemaVersion. The keyed collections, such as plan and pending_actions, are maps and are
// written sorted by key, while contract_history, decisions and failures keep the order in which
// they were added.
inline const auto& json_binding(std::type_identity<MissionState>) {
  // contract_revision, contract_history and decisions are marked defaulted; their struct defaults
  // are 0 and two empty lists. environment has its own mark because the field is an optional, and
  // it is written as null when empty. These members sit in the middle of the order, at positions 3
  // to 5 and 13, so the array form still needs a place for each to keep later members aligned.
  static constexpr auto kBinding = json::record(
      "struct MissionState", json::member("schema_version", &MissionState::schema_version),
      json::member("identity", &MissionState::identity),
      json::member("contract", &MissionState::contract),
      json::member("contract_revision", &MissionState::contract_revision,
                   json::Presence::defaulted),
      json::member("contract_history", &MissionState::contract_history, json::Presence::defaulted),
      json::member("decisions", &MissionState::decisions, json::Presence::defaulted),
      json::member("policy", &MissionState::policy), json::member("budget", &MissionState::budget),
      json::member("plan", &MissionState::plan), json::member("focus", &MissionState::focus),
      json::member("knowledge", &MissionState::knowledge),
      json::member("evidence", &MissionState::evidence),
      json::member("workspace", &MissionState::workspace),
      json::member("environment", &MissionState::environment, json::Presence::optional_defaulted),
      json::member("pending_actions", &MissionState::pending_actions),
      json::member("failures", &MissionState::failures),
      json::member("children", &MissionState::children),
      json::member("verification", &MissionState::verification),
      json::member("conversation", &MissionState::conversation));
  return kBinding;
}

}  // namespace vireton::records
