#pragma once
// The mission state and its sub-records, with their exact JSON forms.
//
// Each record is bound once (mission_state_json.h, for this room's own
// readers and writers); the rest of the system reads and writes the state
// through the functions below:
//
//   std::string compact;
//   serialize_mission_state_compact(state, compact);      // journal, hashes
//   MissionState back = parse_mission_state(compact);     // "... at line 1 column 1"
//   MissionState t = read_mission_state(value);           // from a parsed document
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

#include "vireton/base/json/value.h"
#include "vireton/records/environment_record.h"
#include "vireton/records/mission_enums.h"

namespace vireton::json {
class Writer;
}  // namespace vireton::json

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

struct MissionContract {
  std::string outcome;
  TextList scope;
  TextList exclusions;
  TextList constraints;
  std::string risk;
  TextList definition_of_done;
  friend bool operator==(const MissionContract&, const MissionContract&) = default;
};

struct ContractRevision {
  std::uint64_t revision = 0;
  MissionContract contract;
  std::string reason;
  friend bool operator==(const ContractRevision&, const ContractRevision&) = default;
};

struct DecisionRecord {
  OutcomeDecision decision = OutcomeDecision::accepted;
  std::string reason;
  std::uint64_t contract_revision = 0;
  std::uint64_t workspace_revision = 0;
  std::optional<std::string> checkpoint;
  friend bool operator==(const DecisionRecord&, const DecisionRecord&) = default;
};

struct MissionPolicy {
  std::string execution_mode;
  TextSet tool_grants;
  bool network_allowed = false;
  bool secret_handles_only = false;
  TextMap approval_leases;  // lease id -> capability
  friend bool operator==(const MissionPolicy&, const MissionPolicy&) = default;
};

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

struct MissionFocus {
  MissionPhase phase = MissionPhase::intake;
  std::optional<std::string> active_node;
  std::optional<std::string> current_hypothesis;
  std::optional<std::string> next_action;
  std::optional<std::string> stop_reason;
  friend bool operator==(const MissionFocus&, const MissionFocus&) = default;
};

struct KnowledgeRecord {
  std::string id;
  KnowledgeKind kind = KnowledgeKind::observed;
  std::string content;
  std::string provenance;  // free text, not the enumeration
  std::uint64_t fresh_at_revision = 0;
  friend bool operator==(const KnowledgeRecord&, const KnowledgeRecord&) = default;
};

struct EvidenceRecord {
  std::string id;
  std::string source;
  std::string content_hash;
  std::uint64_t workspace_revision = 0;
  std::string summary;
  friend bool operator==(const EvidenceRecord&, const EvidenceRecord&) = default;
};

struct WorkspaceState {
  std::string root_identity;
  std::optional<std::string> base_revision;
  std::uint64_t revision = 0;
  TextSet changed_paths;
  TextMap locks;
  TextList snapshots;
  friend bool operator==(const WorkspaceState&, const WorkspaceState&) = default;
};

struct ActionIntent {
  std::string call_id;
  std::string tool;
  std::string input_hash;
  std::uint64_t at_workspace_revision = 0;
  friend bool operator==(const ActionIntent&, const ActionIntent&) = default;
};

struct FailureRecord {
  std::string family;
  std::string attempt;  // a text, not a number
  bool retryable = false;
  std::optional<std::string> recovery;
  friend bool operator==(const FailureRecord&, const FailureRecord&) = default;
};

struct ChildRecord {
  std::string id;
  std::string contract;  // one text, not a MissionContract
  TextList owner_paths;
  std::string status;
  TextList handoff_evidence;
  friend bool operator==(const ChildRecord&, const ChildRecord&) = default;
};

struct ProofRecord {
  std::string id;
  CheckStatus status = CheckStatus::required;
  std::optional<std::uint64_t> bound_revision;
  std::optional<std::string> evidence_id;
  friend bool operator==(const ProofRecord&, const ProofRecord&) = default;
};

struct VerificationState {
  TextList baseline;
  std::map<std::string, ProofRecord> required_checks;
  VerificationVerdict final_verdict = VerificationVerdict::unverified;
  friend bool operator==(const VerificationState&, const VerificationState&) = default;
};

// Its texts say "ConversationState", like the executor's checkpoint payload.
struct MissionConversationState {
  std::optional<std::string> provider_cursor;
  std::uint64_t recent_message_start = 0;
  std::uint64_t recent_message_end = 0;
  std::uint64_t compaction_generation = 0;
  friend bool operator==(const MissionConversationState&,
                         const MissionConversationState&) = default;
};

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
// The same read straight from one JSON text (json::read_text's failures,
// ending " at line {} column {}"), without building its tree first.
MissionState parse_mission_state(std::string_view text);

}  // namespace vireton::records
