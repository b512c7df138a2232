#pragma once
// The mission state and its sub-records, with their exact JSON forms.
//
// Each record is bound once (json_binding, below its struct); its readers
// and writers are the JSON kit's (base/json/bind.h):
//
//   std::string compact;
//   serialize_mission_state_compact(state, compact);      // journal, hashes
//   MissionState back = read_mission_state(json::parse(compact));
//   MissionState t = json::read_text(text, read_mission_state);  // "... at line 1 column 1"
//   PlanNode n = json::read<PlanNode>(value);
//   json::write(writer, n);                     // compact or pretty, as the writer is
//
// Writing: every member in binding order, an absent optional value as
// null, sets and maps in ascending byte order of their strings (std::set and
// std::map keep that order); a compact writer gives the canonical, hashed
// bytes, a pretty one the snapshot layout.
//
// Reading: object form with members in any order (unknown names skipped,
// "duplicate field", "missing field" for the first absent required member)
// or the array form by position; failures throw json::ReadError with the
// bare reason, and json::read_text adds the position.

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/json/bind.h"
#include "vireton/base/json/value.h"
#include "vireton/base/json/write.h"
#include "vireton/records/environment_record.h"
#include "vireton/records/mission_enums.h"

namespace vireton::records {

using TextList = std::vector<std::string>;
using TextSet = std::set<std::string>;
using TextMap = std::map<std::string, std::string>;

struct MissionIdentity {
  std::string mission_id;
  std::optional<std::string> parent_id;
  std::uint64_t revision = 0;
  std::string created_at;
  std::optional<std::string> last_safe_checkpoint;
  friend bool operator==(const MissionIdentity&, const MissionIdentity&) = default;
};
inline const auto& json_binding(std::type_identity<MissionIdentity>) {
  static constexpr auto kBinding = json::record(
      "struct MissionIdentity", json::member("mission_id", &MissionIdentity::mission_id),
      json::member("parent_id", &MissionIdentity::parent_id),
      json::member("revision", &MissionIdentity::revision),
      json::member("created_at", &MissionIdentity::created_at),
      json::member("last_safe_checkpoint", &MissionIdentity::last_safe_checkpoint));
  return kBinding;
}

struct MissionContract {
  std::string outcome;
  TextList scope;
  TextList exclusions;
  TextList constraints;
  std::string risk;
  TextList definition_of_done;
  friend bool operator==(const MissionContract&, const MissionContract&) = default;
};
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

struct ContractRevision {
  std::uint64_t revision = 0;
  MissionContract contract;
  std::string reason;
  friend bool operator==(const ContractRevision&, const ContractRevision&) = default;
};
inline const auto& json_binding(std::type_identity<ContractRevision>) {
  static constexpr auto kBinding =
      json::record("struct ContractRevision", json::member("revision", &ContractRevision::revision),
                   json::member("contract", &ContractRevision::contract),
                   json::member("reason", &ContractRevision::reason));
  return kBinding;
}

struct DecisionRecord {
  OutcomeDecision decision = OutcomeDecision::accepted;
  std::string reason;
  std::uint64_t contract_revision = 0;
  std::uint64_t workspace_revision = 0;
  std::optional<std::string> checkpoint;
  friend bool operator==(const DecisionRecord&, const DecisionRecord&) = default;
};
inline const auto& json_binding(std::type_identity<DecisionRecord>) {
  static constexpr auto kBinding =
      json::record("struct DecisionRecord", json::member("decision", &DecisionRecord::decision),
                   json::member("reason", &DecisionRecord::reason),
                   json::member("contract_revision", &DecisionRecord::contract_revision),
                   json::member("workspace_revision", &DecisionRecord::workspace_revision),
                   json::member("checkpoint", &DecisionRecord::checkpoint));
  return kBinding;
}

struct MissionPolicy {
  std::string execution_mode;
  TextSet tool_grants;
  bool network_allowed = false;
  bool secret_handles_only = false;
  TextMap approval_leases;  // lease id -> capability
  friend bool operator==(const MissionPolicy&, const MissionPolicy&) = default;
};
inline const auto& json_binding(std::type_identity<MissionPolicy>) {
  static constexpr auto kBinding = json::record(
      "struct MissionPolicy", json::member("execution_mode", &MissionPolicy::execution_mode),
      json::member("tool_grants", &MissionPolicy::tool_grants),
      json::member("network_allowed", &MissionPolicy::network_allowed),
      json::member("secret_handles_only", &MissionPolicy::secret_handles_only),
      json::member("approval_leases", &MissionPolicy::approval_leases));
  return kBinding;
}

struct MissionBudget {
  std::optional<std::uint64_t> token_limit;
  std::optional<std::uint64_t> request_limit;
  std::optional<std::uint64_t> time_limit_ms;
  std::optional<std::uint64_t> dollar_micros_limit;
  std::optional<std::uint64_t> tool_limit;
  std::optional<std::uint64_t> child_limit;
  std::optional<std::uint64_t> retry_limit;
  std::uint64_t tokens_used = 0;
  std::uint64_t requests_used = 0;
  std::uint64_t time_used_ms = 0;
  std::uint64_t dollar_micros_used = 0;
  std::uint64_t tools_used = 0;
  std::uint64_t children_used = 0;
  std::uint64_t retries_used = 0;
  friend bool operator==(const MissionBudget&, const MissionBudget&) = default;
};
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

struct PlanNode {
  std::string id;
  TextList dependencies;
  std::string status;
  std::optional<std::string> owner;
  std::string expected_output;
  std::string proof;
  std::optional<std::string> rollback;
  friend bool operator==(const PlanNode&, const PlanNode&) = default;
};
inline const auto& json_binding(std::type_identity<PlanNode>) {
  static constexpr auto kBinding = json::record(
      "struct PlanNode", json::member("id", &PlanNode::id),
      json::member("dependencies", &PlanNode::dependencies),
      json::member("status", &PlanNode::status), json::member("owner", &PlanNode::owner),
      json::member("expected_output", &PlanNode::expected_output),
      json::member("proof", &PlanNode::proof), json::member("rollback", &PlanNode::rollback));
  return kBinding;
}

struct MissionFocus {
  MissionPhase phase = MissionPhase::intake;
  std::optional<std::string> active_node;
  std::optional<std::string> current_hypothesis;
  std::optional<std::string> next_action;
  std::optional<std::string> stop_reason;
  friend bool operator==(const MissionFocus&, const MissionFocus&) = default;
};
inline const auto& json_binding(std::type_identity<MissionFocus>) {
  static constexpr auto kBinding =
      json::record("struct MissionFocus", json::member("phase", &MissionFocus::phase),
                   json::member("active_node", &MissionFocus::active_node),
                   json::member("current_hypothesis", &MissionFocus::current_hypothesis),
                   json::member("next_action", &MissionFocus::next_action),
                   json::member("stop_reason", &MissionFocus::stop_reason));
  return kBinding;
}

struct KnowledgeRecord {
  std::string id;
  KnowledgeKind kind = KnowledgeKind::observed;
  std::string content;
  std::string provenance;  // free text, not the enumeration
  std::uint64_t fresh_at_revision = 0;
  friend bool operator==(const KnowledgeRecord&, const KnowledgeRecord&) = default;
};
inline const auto& json_binding(std::type_identity<KnowledgeRecord>) {
  static constexpr auto kBinding =
      json::record("struct KnowledgeRecord", json::member("id", &KnowledgeRecord::id),
                   json::member("kind", &KnowledgeRecord::kind),
                   json::member("content", &KnowledgeRecord::content),
                   json::member("provenance", &KnowledgeRecord::provenance),
                   json::member("fresh_at_revision", &KnowledgeRecord::fresh_at_revision));
  return kBinding;
}

struct EvidenceRecord {
  std::string id;
  std::string source;
  std::string content_hash;
  std::uint64_t workspace_revision = 0;
  std::string summary;
  friend bool operator==(const EvidenceRecord&, const EvidenceRecord&) = default;
};
inline const auto& json_binding(std::type_identity<EvidenceRecord>) {
  static constexpr auto kBinding =
      json::record("struct EvidenceRecord", json::member("id", &EvidenceRecord::id),
                   json::member("source", &EvidenceRecord::source),
                   json::member("content_hash", &EvidenceRecord::content_hash),
                   json::member("workspace_revision", &EvidenceRecord::workspace_revision),
                   json::member("summary", &EvidenceRecord::summary));
  return kBinding;
}

struct WorkspaceState {
  std::string root_identity;
  std::optional<std::string> base_revision;
  std::uint64_t revision = 0;
  TextSet changed_paths;
  TextMap locks;
  TextList snapshots;
  friend bool operator==(const WorkspaceState&, const WorkspaceState&) = default;
};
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

struct ActionIntent {
  std::string call_id;
  std::string tool;
  std::string input_hash;
  std::uint64_t at_workspace_revision = 0;
  friend bool operator==(const ActionIntent&, const ActionIntent&) = default;
};
inline const auto& json_binding(std::type_identity<ActionIntent>) {
  static constexpr auto kBinding =
      json::record("struct ActionIntent", json::member("call_id", &ActionIntent::call_id),
                   json::member("tool", &ActionIntent::tool),
                   json::member("input_hash", &ActionIntent::input_hash),
                   json::member("at_workspace_revision", &ActionIntent::at_workspace_revision));
  return kBinding;
}

struct FailureRecord {
  std::string family;
  std::string attempt;  // a text, not a number
  bool retryable = false;
  std::optional<std::string> recovery;
  friend bool operator==(const FailureRecord&, const FailureRecord&) = default;
};
inline const auto& json_binding(std::type_identity<FailureRecord>) {
  static constexpr auto kBinding =
      json::record("struct FailureRecord", json::member("family", &FailureRecord::family),
                   json::member("attempt", &FailureRecord::attempt),
                   json::member("retryable", &FailureRecord::retryable),
                   json::member("recovery", &FailureRecord::recovery));
  return kBinding;
}

struct ChildRecord {
  std::string id;
  std::string contract;  // one text, not a MissionContract
  TextList owner_paths;
  std::string status;
  TextList handoff_evidence;
  friend bool operator==(const ChildRecord&, const ChildRecord&) = default;
};
inline const auto& json_binding(std::type_identity<ChildRecord>) {
  static constexpr auto kBinding =
      json::record("struct ChildRecord", json::member("id", &ChildRecord::id),
                   json::member("contract", &ChildRecord::contract),
                   json::member("owner_paths", &ChildRecord::owner_paths),
                   json::member("status", &ChildRecord::status),
                   json::member("handoff_evidence", &ChildRecord::handoff_evidence));
  return kBinding;
}

struct ProofRecord {
  std::string id;
  CheckStatus status = CheckStatus::required;
  std::optional<std::uint64_t> bound_revision;
  std::optional<std::string> evidence_id;
  friend bool operator==(const ProofRecord&, const ProofRecord&) = default;
};
inline const auto& json_binding(std::type_identity<ProofRecord>) {
  static constexpr auto kBinding =
      json::record("struct ProofRecord", json::member("id", &ProofRecord::id),
                   json::member("status", &ProofRecord::status),
                   json::member("bound_revision", &ProofRecord::bound_revision),
                   json::member("evidence_id", &ProofRecord::evidence_id));
  return kBinding;
}

struct VerificationState {
  TextList baseline;
  std::map<std::string, ProofRecord> required_checks;
  VerificationVerdict final_verdict = VerificationVerdict::unverified;
  friend bool operator==(const VerificationState&, const VerificationState&) = default;
};
inline const auto& json_binding(std::type_identity<VerificationState>) {
  static constexpr auto kBinding = json::record(
      "struct VerificationState", json::member("baseline", &VerificationState::baseline),
      json::member("required_checks", &VerificationState::required_checks),
      json::member("final_verdict", &VerificationState::final_verdict));
  return kBinding;
}

// Its texts say "ConversationState", like the executor's checkpoint payload.
struct MissionConversationState {
  std::optional<std::string> provider_cursor;
  std::uint64_t recent_message_start = 0;
  std::uint64_t recent_message_end = 0;
  std::uint64_t compaction_generation = 0;
  friend bool operator==(const MissionConversationState&,
                         const MissionConversationState&) = default;
};
inline const auto& json_binding(std::type_identity<MissionConversationState>) {
  static constexpr auto kBinding = json::record(
      "struct ConversationState",
      json::member("provider_cursor", &MissionConversationState::provider_cursor),
      json::member("recent_message_start", &MissionConversationState::recent_message_start),
      json::member("recent_message_end", &MissionConversationState::recent_message_end),
      json::member("compaction_generation", &MissionConversationState::compaction_generation));
  return kBinding;
}

inline constexpr std::uint32_t kMissionSchemaVersion = 2;

struct MissionState {
  std::uint32_t schema_version = kMissionSchemaVersion;
  MissionIdentity identity;
  MissionContract contract;
  std::uint64_t contract_revision = 0;
  std::vector<ContractRevision> contract_history;
  std::vector<DecisionRecord> decisions;
  MissionPolicy policy;
  MissionBudget budget;
  std::map<std::string, PlanNode> plan;
  MissionFocus focus;
  std::map<std::string, KnowledgeRecord> knowledge;
  std::map<std::string, EvidenceRecord> evidence;
  WorkspaceState workspace;
  std::optional<EnvironmentRecord> environment;
  std::map<std::string, ActionIntent> pending_actions;
  std::vector<FailureRecord> failures;
  std::map<std::string, ChildRecord> children;
  VerificationState verification;
  MissionConversationState conversation;
  friend bool operator==(const MissionState&, const MissionState&) = default;
};
inline const auto& json_binding(std::type_identity<MissionState>) {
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

// ---- What the system records about tool calls and verification ----

// The intent announced before a mutating tool call runs. Its input_hash is
// the hash text of the input's compact form with every object's members in
// byte order, so inputs differing only in member order hash alike.
ActionIntent build_action_intent(std::string call_id, std::string tool, const nlohmann::json& input,
                                 std::uint64_t workspace_revision);

// The proof recorded after a verification run: id "vurori", passed only when
// the verification passed and the environment was re-fingerprinted
// unchanged, bound to the current workspace revision, and resting on the
// hash text of the summary (with a note appended when the environment could
// not be confirmed unchanged).
ProofRecord build_verification_proof(bool passed, bool environment_unchanged,
                                     std::uint64_t workspace_revision, std::string_view summary);

// Appends the state's compact form to `out`: the `state` of a "created"
// event, the input of a snapshot's state hash and of the 8 MiB size check.
void serialize_mission_state_compact(const MissionState& state, std::string& out);

// Member writers for a pretty writer inside an open object (the snapshot):
// `schema_version`, `state` (the whole state) and `contract`.
void serialize_schema_version_pretty(std::uint32_t version, json::Writer& w);
void serialize_mission_state_pretty(const MissionState& state, json::Writer& w);
void serialize_mission_contract_pretty(const MissionContract& contract, json::Writer& w);

// Object or array form; throws json::ReadError carrying the first fault's
// text.
MissionState read_mission_state(const json::Value& v);

}  // namespace vireton::records
