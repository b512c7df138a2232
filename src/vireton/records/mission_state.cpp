#include "vireton/records/mission_state.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "vireton/base/hash.h"
#include "vireton/base/json/read.h"
#include "vireton/records/json_helpers.h"

namespace vireton::records {

namespace {

using json::Presence;
using json::Value;

// ---- Record shapes: member names in declaration order ----

constexpr json::Field kStateFields[] = {
    {"schema_version"},
    {"identity"},
    {"contract"},
    {"contract_revision", Presence::defaulted},
    {"contract_history", Presence::defaulted},
    {"decisions", Presence::defaulted},
    {"policy"},
    {"budget"},
    {"plan"},
    {"focus"},
    {"knowledge"},
    {"evidence"},
    {"workspace"},
    {"environment", Presence::optional_defaulted},
    {"pending_actions"},
    {"failures"},
    {"children"},
    {"verification"},
    {"conversation"},
};
constexpr json::RecordShape kState{.expectation = "struct MissionState", .fields = kStateFields};

constexpr json::Field kIdentityFields[] = {
    {"mission_id"},
    {"parent_id", Presence::optional},
    {"revision"},
    {"created_at"},
    {"last_safe_checkpoint", Presence::optional},
};
constexpr json::RecordShape kIdentity{.expectation = "struct MissionIdentity",
                                      .fields = kIdentityFields};

constexpr json::Field kContractFields[] = {
    {"outcome"}, {"scope"}, {"exclusions"}, {"constraints"}, {"risk"}, {"definition_of_done"},
};
constexpr json::RecordShape kContract{.expectation = "struct MissionContract",
                                      .fields = kContractFields};

constexpr json::Field kRevisionFields[] = {{"revision"}, {"contract"}, {"reason"}};
constexpr json::RecordShape kRevision{.expectation = "struct ContractRevision",
                                      .fields = kRevisionFields};

constexpr json::Field kDecisionFields[] = {
    {"decision"},
    {"reason"},
    {"contract_revision"},
    {"workspace_revision"},
    {"checkpoint", Presence::optional},
};
constexpr json::RecordShape kDecision{.expectation = "struct DecisionRecord",
                                      .fields = kDecisionFields};

constexpr json::Field kPolicyFields[] = {
    {"execution_mode"},      {"tool_grants"},     {"network_allowed"},
    {"secret_handles_only"}, {"approval_leases"},
};
constexpr json::RecordShape kPolicy{.expectation = "struct MissionPolicy", .fields = kPolicyFields};

constexpr json::Field kBudgetFields[] = {
    {"token_limit", Presence::optional},
    {"request_limit", Presence::optional},
    {"time_limit_ms", Presence::optional},
    {"dollar_micros_limit", Presence::optional},
    {"tool_limit", Presence::optional},
    {"child_limit", Presence::optional},
    {"retry_limit", Presence::optional},
    {"tokens_used"},
    {"requests_used"},
    {"time_used_ms"},
    {"dollar_micros_used"},
    {"tools_used"},
    {"children_used"},
    {"retries_used"},
};
constexpr json::RecordShape kBudget{.expectation = "struct MissionBudget", .fields = kBudgetFields};

constexpr json::Field kPlanNodeFields[] = {
    {"id"},
    {"dependencies"},
    {"status"},
    {"owner", Presence::optional},
    {"expected_output"},
    {"proof"},
    {"rollback", Presence::optional},
};
constexpr json::RecordShape kPlanNode{.expectation = "struct PlanNode", .fields = kPlanNodeFields};

constexpr json::Field kFocusFields[] = {
    {"phase"},
    {"active_node", Presence::optional},
    {"current_hypothesis", Presence::optional},
    {"next_action", Presence::optional},
    {"stop_reason", Presence::optional},
};
constexpr json::RecordShape kFocus{.expectation = "struct MissionFocus", .fields = kFocusFields};

constexpr json::Field kKnowledgeFields[] = {
    {"id"}, {"kind"}, {"content"}, {"provenance"}, {"fresh_at_revision"},
};
constexpr json::RecordShape kKnowledge{.expectation = "struct KnowledgeRecord",
                                       .fields = kKnowledgeFields};

constexpr json::Field kEvidenceFields[] = {
    {"id"}, {"source"}, {"content_hash"}, {"workspace_revision"}, {"summary"},
};
constexpr json::RecordShape kEvidence{.expectation = "struct EvidenceRecord",
                                      .fields = kEvidenceFields};

constexpr json::Field kWorkspaceFields[] = {
    {"root_identity"}, {"base_revision", Presence::optional},
    {"revision"},      {"changed_paths"},
    {"locks"},         {"snapshots"},
};
constexpr json::RecordShape kWorkspace{.expectation = "struct WorkspaceState",
                                       .fields = kWorkspaceFields};

constexpr json::Field kIntentFields[] = {
    {"call_id"},
    {"tool"},
    {"input_hash"},
    {"at_workspace_revision"},
};
constexpr json::RecordShape kIntent{.expectation = "struct ActionIntent", .fields = kIntentFields};

constexpr json::Field kFailureFields[] = {
    {"family"},
    {"attempt"},
    {"retryable"},
    {"recovery", Presence::optional},
};
constexpr json::RecordShape kFailure{.expectation = "struct FailureRecord",
                                     .fields = kFailureFields};

constexpr json::Field kChildFields[] = {
    {"id"}, {"contract"}, {"owner_paths"}, {"status"}, {"handoff_evidence"},
};
constexpr json::RecordShape kChild{.expectation = "struct ChildRecord", .fields = kChildFields};

constexpr json::Field kProofFields[] = {
    {"id"},
    {"status"},
    {"bound_revision", Presence::optional},
    {"evidence_id", Presence::optional},
};
constexpr json::RecordShape kProof{.expectation = "struct ProofRecord", .fields = kProofFields};

constexpr json::Field kVerificationFields[] = {
    {"baseline"},
    {"required_checks"},
    {"final_verdict"},
};
constexpr json::RecordShape kVerification{.expectation = "struct VerificationState",
                                          .fields = kVerificationFields};

constexpr json::Field kConversationFields[] = {
    {"provider_cursor", Presence::optional},
    {"recent_message_start"},
    {"recent_message_end"},
    {"compaction_generation"},
};
constexpr json::RecordShape kConversation{.expectation = "struct ConversationState",
                                          .fields = kConversationFields};

}  // namespace

// ---- Builders ----

ActionIntent build_action_intent(std::string call_id, std::string tool, const nlohmann::json& input,
                                 std::uint64_t workspace_revision) {
  // nlohmann objects keep their members sorted by bytes.
  return ActionIntent{std::move(call_id), std::move(tool), hash_text(json::compact_text(input)),
                      workspace_revision};
}

ProofRecord build_verification_proof(bool passed, bool environment_unchanged,
                                     std::uint64_t workspace_revision, std::string_view summary) {
  const std::string evidence =
      environment_unchanged
          ? std::string(summary)
          : fmt::format(
                "{}\nEnvironment changed or could not be re-fingerprinted before verification.",
                summary);
  return ProofRecord{"vurori",
                     passed && environment_unchanged ? CheckStatus::passed : CheckStatus::failed,
                     workspace_revision, hash_text(evidence)};
}

// ---- Writers ----

void write_mission_identity(json::Writer& w, const MissionIdentity& r) {
  w.begin_object();
  w.key("mission_id").string(r.mission_id);
  w.key("parent_id");
  detail::write_optional_string(w, r.parent_id);
  w.key("revision").u64(r.revision);
  w.key("created_at").string(r.created_at);
  w.key("last_safe_checkpoint");
  detail::write_optional_string(w, r.last_safe_checkpoint);
  w.end_object();
}

void write_mission_contract(json::Writer& w, const MissionContract& r) {
  w.begin_object();
  w.key("outcome").string(r.outcome);
  w.key("scope");
  detail::write_strings(w, r.scope);
  w.key("exclusions");
  detail::write_strings(w, r.exclusions);
  w.key("constraints");
  detail::write_strings(w, r.constraints);
  w.key("risk").string(r.risk);
  w.key("definition_of_done");
  detail::write_strings(w, r.definition_of_done);
  w.end_object();
}

void write_contract_revision(json::Writer& w, const ContractRevision& r) {
  w.begin_object();
  w.key("revision").u64(r.revision);
  serialize_journal_contract_field(w, r.contract);
  w.key("reason").string(r.reason);
  w.end_object();
}

void write_decision_record(json::Writer& w, const DecisionRecord& r) {
  w.begin_object();
  serialize_journal_decision_field(w, r.decision);
  w.key("reason").string(r.reason);
  w.key("contract_revision").u64(r.contract_revision);
  w.key("workspace_revision").u64(r.workspace_revision);
  w.key("checkpoint");
  detail::write_optional_string(w, r.checkpoint);
  w.end_object();
}

void write_mission_policy(json::Writer& w, const MissionPolicy& r) {
  w.begin_object();
  w.key("execution_mode").string(r.execution_mode);
  w.key("tool_grants");
  detail::write_strings(w, r.tool_grants);
  w.key("network_allowed").boolean(r.network_allowed);
  w.key("secret_handles_only").boolean(r.secret_handles_only);
  w.key("approval_leases");
  detail::write_string_map(w, r.approval_leases);
  w.end_object();
}

void write_mission_budget(json::Writer& w, const MissionBudget& r) {
  w.begin_object();
  w.key("token_limit");
  detail::write_optional_u64(w, r.token_limit);
  w.key("request_limit");
  detail::write_optional_u64(w, r.request_limit);
  w.key("time_limit_ms");
  detail::write_optional_u64(w, r.time_limit_ms);
  w.key("dollar_micros_limit");
  detail::write_optional_u64(w, r.dollar_micros_limit);
  w.key("tool_limit");
  detail::write_optional_u64(w, r.tool_limit);
  w.key("child_limit");
  detail::write_optional_u64(w, r.child_limit);
  w.key("retry_limit");
  detail::write_optional_u64(w, r.retry_limit);
  w.key("tokens_used").u64(r.tokens_used);
  w.key("requests_used").u64(r.requests_used);
  w.key("time_used_ms").u64(r.time_used_ms);
  w.key("dollar_micros_used").u64(r.dollar_micros_used);
  w.key("tools_used").u64(r.tools_used);
  w.key("children_used").u64(r.children_used);
  w.key("retries_used").u64(r.retries_used);
  w.end_object();
}

void write_plan_node(json::Writer& w, const PlanNode& r) {
  w.begin_object();
  w.key("id").string(r.id);
  w.key("dependencies");
  detail::write_strings(w, r.dependencies);
  w.key("status").string(r.status);
  w.key("owner");
  detail::write_optional_string(w, r.owner);
  w.key("expected_output").string(r.expected_output);
  w.key("proof").string(r.proof);
  w.key("rollback");
  detail::write_optional_string(w, r.rollback);
  w.end_object();
}

void write_mission_focus(json::Writer& w, const MissionFocus& r) {
  w.begin_object();
  serialize_phase_field(w, "phase", r.phase);
  w.key("active_node");
  detail::write_optional_string(w, r.active_node);
  w.key("current_hypothesis");
  detail::write_optional_string(w, r.current_hypothesis);
  w.key("next_action");
  detail::write_optional_string(w, r.next_action);
  w.key("stop_reason");
  detail::write_optional_string(w, r.stop_reason);
  w.end_object();
}

void write_knowledge_record(json::Writer& w, const KnowledgeRecord& r) {
  w.begin_object();
  w.key("id").string(r.id);
  w.key("kind");
  write_enum(w, r.kind);
  w.key("content").string(r.content);
  w.key("provenance").string(r.provenance);
  w.key("fresh_at_revision").u64(r.fresh_at_revision);
  w.end_object();
}

void write_evidence_record(json::Writer& w, const EvidenceRecord& r) {
  w.begin_object();
  w.key("id").string(r.id);
  w.key("source").string(r.source);
  w.key("content_hash").string(r.content_hash);
  w.key("workspace_revision").u64(r.workspace_revision);
  w.key("summary").string(r.summary);
  w.end_object();
}

void write_workspace_state(json::Writer& w, const WorkspaceState& r) {
  w.begin_object();
  w.key("root_identity").string(r.root_identity);
  w.key("base_revision");
  detail::write_optional_string(w, r.base_revision);
  w.key("revision").u64(r.revision);
  w.key("changed_paths");
  detail::write_strings(w, r.changed_paths);
  w.key("locks");
  detail::write_string_map(w, r.locks);
  w.key("snapshots");
  detail::write_strings(w, r.snapshots);
  w.end_object();
}

void write_action_intent(json::Writer& w, const ActionIntent& r) {
  w.begin_object();
  w.key("call_id").string(r.call_id);
  w.key("tool").string(r.tool);
  w.key("input_hash").string(r.input_hash);
  w.key("at_workspace_revision").u64(r.at_workspace_revision);
  w.end_object();
}

void write_failure_record(json::Writer& w, const FailureRecord& r) {
  w.begin_object();
  w.key("family").string(r.family);
  w.key("attempt").string(r.attempt);
  w.key("retryable").boolean(r.retryable);
  w.key("recovery");
  detail::write_optional_string(w, r.recovery);
  w.end_object();
}

void write_child_record(json::Writer& w, const ChildRecord& r) {
  w.begin_object();
  w.key("id").string(r.id);
  w.key("contract").string(r.contract);
  w.key("owner_paths");
  detail::write_strings(w, r.owner_paths);
  w.key("status").string(r.status);
  w.key("handoff_evidence");
  detail::write_strings(w, r.handoff_evidence);
  w.end_object();
}

void write_proof_record(json::Writer& w, const ProofRecord& r) {
  w.begin_object();
  w.key("id").string(r.id);
  w.key("status");
  write_enum(w, r.status);
  w.key("bound_revision");
  detail::write_optional_u64(w, r.bound_revision);
  w.key("evidence_id");
  detail::write_optional_string(w, r.evidence_id);
  w.end_object();
}

void write_verification_state(json::Writer& w, const VerificationState& r) {
  w.begin_object();
  w.key("baseline");
  detail::write_strings(w, r.baseline);
  w.key("required_checks");
  detail::write_record_map(w, r.required_checks, write_proof_record);
  serialize_verdict_field(w, "final_verdict", r.final_verdict);
  w.end_object();
}

void write_mission_conversation_state(json::Writer& w, const MissionConversationState& r) {
  w.begin_object();
  w.key("provider_cursor");
  detail::write_optional_string(w, r.provider_cursor);
  w.key("recent_message_start").u64(r.recent_message_start);
  w.key("recent_message_end").u64(r.recent_message_end);
  w.key("compaction_generation").u64(r.compaction_generation);
  w.end_object();
}

void write_mission_state(json::Writer& w, const MissionState& s) {
  w.begin_object();
  w.key("schema_version").u64(s.schema_version);
  w.key("identity");
  write_mission_identity(w, s.identity);
  serialize_journal_contract_field(w, s.contract);
  w.key("contract_revision").u64(s.contract_revision);
  w.key("contract_history");
  detail::write_record_list(w, s.contract_history, write_contract_revision);
  w.key("decisions");
  detail::write_record_list(w, s.decisions, write_decision_record);
  w.key("policy");
  write_mission_policy(w, s.policy);
  w.key("budget");
  write_mission_budget(w, s.budget);
  w.key("plan");
  detail::write_record_map(w, s.plan, write_plan_node);
  w.key("focus");
  write_mission_focus(w, s.focus);
  w.key("knowledge");
  detail::write_record_map(w, s.knowledge, write_knowledge_record);
  w.key("evidence");
  detail::write_record_map(w, s.evidence, write_evidence_record);
  w.key("workspace");
  write_workspace_state(w, s.workspace);
  w.key("environment");
  if (s.environment) {
    write_environment_record(w, *s.environment);
  } else {
    w.null();
  }
  w.key("pending_actions");
  detail::write_record_map(w, s.pending_actions, write_action_intent);
  w.key("failures");
  detail::write_record_list(w, s.failures, write_failure_record);
  w.key("children");
  detail::write_record_map(w, s.children, write_child_record);
  w.key("verification");
  write_verification_state(w, s.verification);
  w.key("conversation");
  write_mission_conversation_state(w, s.conversation);
  w.end_object();
}

void serialize_mission_state_compact(const MissionState& state, std::string& out) {
  json::Writer w(out);
  write_mission_state(w, state);
}

void serialize_plan_node(json::Writer& w, const PlanNode& r) { write_plan_node(w, r); }
void serialize_action_intent(json::Writer& w, const ActionIntent& r) { write_action_intent(w, r); }
void serialize_knowledge_record(json::Writer& w, const KnowledgeRecord& r) {
  write_knowledge_record(w, r);
}
void serialize_child_record(json::Writer& w, const ChildRecord& r) { write_child_record(w, r); }
void serialize_proof_record(json::Writer& w, const ProofRecord& r) { write_proof_record(w, r); }

void serialize_schema_version_pretty(std::uint32_t version, json::Writer& w) {
  w.key("schema_version").u64(version);
}

void serialize_mission_state_pretty(const MissionState& state, json::Writer& w) {
  w.key("state");
  write_mission_state(w, state);
}

void serialize_mission_contract_pretty(const MissionContract& contract, json::Writer& w) {
  serialize_journal_contract_field(w, contract);
}

void serialize_journal_state_field(json::Writer& w, const MissionState& state) {
  w.key("state");
  write_mission_state(w, state);
}

void serialize_journal_nodes_field(json::Writer& w, const std::vector<PlanNode>& nodes) {
  w.key("nodes");
  detail::write_record_list(w, nodes, write_plan_node);
}

void serialize_journal_contract_field(json::Writer& w, const MissionContract& contract) {
  w.key("contract");
  write_mission_contract(w, contract);
}

void serialize_journal_decision_field(json::Writer& w, OutcomeDecision decision) {
  w.key("decision");
  write_enum(w, decision);
}

void serialize_journal_intent_field(json::Writer& w, const ActionIntent& intent) {
  w.key("intent");
  write_action_intent(w, intent);
}

void serialize_journal_record_field(json::Writer& w, const KnowledgeRecord& record) {
  w.key("record");
  write_knowledge_record(w, record);
}

void serialize_journal_child_field(json::Writer& w, const ChildRecord& child) {
  w.key("child");
  write_child_record(w, child);
}

void serialize_journal_proof_field(json::Writer& w, const ProofRecord& proof) {
  w.key("proof");
  write_proof_record(w, proof);
}

void serialize_verdict_field(json::Writer& w, std::string_view name, VerificationVerdict verdict) {
  w.key(name);
  write_enum(w, verdict);
}

void serialize_phase_field(json::Writer& w, std::string_view name, MissionPhase phase) {
  w.key(name);
  write_enum(w, phase);
}

// ---- Readers ----

std::uint32_t read_schema_version(const Value& v) { return json::read_u32(v); }

MissionIdentity read_mission_identity(const Value& v) {
  MissionIdentity r;
  json::read_record(v, kIdentity, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: r.mission_id = json::read_string(x); break;
      case 1: r.parent_id = json::read_string(x); break;
      case 2: r.revision = json::read_u64(x); break;
      case 3: r.created_at = json::read_string(x); break;
      case 4: r.last_safe_checkpoint = json::read_string(x); break;
      default: break;
    }
  });
  return r;
}

MissionContract read_mission_contract(const Value& v) {
  MissionContract r;
  json::read_record(v, kContract, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: r.outcome = json::read_string(x); break;
      case 1: r.scope = json::read_string_list(x); break;
      case 2: r.exclusions = json::read_string_list(x); break;
      case 3: r.constraints = json::read_string_list(x); break;
      case 4: r.risk = json::read_string(x); break;
      case 5: r.definition_of_done = json::read_string_list(x); break;
      default: break;
    }
  });
  return r;
}

ContractRevision read_contract_revision(const Value& v) {
  ContractRevision r;
  json::read_record(v, kRevision, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: r.revision = json::read_u64(x); break;
      case 1: r.contract = read_mission_contract(x); break;
      case 2: r.reason = json::read_string(x); break;
      default: break;
    }
  });
  return r;
}

DecisionRecord read_decision_record(const Value& v) {
  DecisionRecord r;
  json::read_record(v, kDecision, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: r.decision = read_outcome_decision(x); break;
      case 1: r.reason = json::read_string(x); break;
      case 2: r.contract_revision = json::read_u64(x); break;
      case 3: r.workspace_revision = json::read_u64(x); break;
      case 4: r.checkpoint = json::read_string(x); break;
      default: break;
    }
  });
  return r;
}

MissionPolicy read_mission_policy(const Value& v) {
  MissionPolicy r;
  json::read_record(v, kPolicy, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: r.execution_mode = json::read_string(x); break;
      case 1: r.tool_grants = json::read_string_set(x); break;
      case 2: r.network_allowed = json::read_bool(x); break;
      case 3: r.secret_handles_only = json::read_bool(x); break;
      case 4: r.approval_leases = json::read_string_map(x); break;
      default: break;
    }
  });
  return r;
}

MissionBudget read_mission_budget(const Value& v) {
  MissionBudget r;
  std::optional<std::uint64_t>* const limits[] = {
      &r.token_limit, &r.request_limit, &r.time_limit_ms, &r.dollar_micros_limit,
      &r.tool_limit,  &r.child_limit,   &r.retry_limit,
  };
  std::uint64_t* const counters[] = {
      &r.tokens_used, &r.requests_used, &r.time_used_ms, &r.dollar_micros_used,
      &r.tools_used,  &r.children_used, &r.retries_used,
  };
  json::read_record(v, kBudget, [&](std::size_t field, const Value& x) {
    if (field < 7) {
      *limits[field] = json::read_u64(x);
    } else {
      *counters[field - 7] = json::read_u64(x);
    }
  });
  return r;
}

PlanNode read_plan_node(const Value& v) {
  PlanNode r;
  json::read_record(v, kPlanNode, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: r.id = json::read_string(x); break;
      case 1: r.dependencies = json::read_string_list(x); break;
      case 2: r.status = json::read_string(x); break;
      case 3: r.owner = json::read_string(x); break;
      case 4: r.expected_output = json::read_string(x); break;
      case 5: r.proof = json::read_string(x); break;
      case 6: r.rollback = json::read_string(x); break;
      default: break;
    }
  });
  return r;
}

MissionFocus read_mission_focus(const Value& v) {
  MissionFocus r;
  json::read_record(v, kFocus, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: r.phase = read_mission_phase(x); break;
      case 1: r.active_node = json::read_string(x); break;
      case 2: r.current_hypothesis = json::read_string(x); break;
      case 3: r.next_action = json::read_string(x); break;
      case 4: r.stop_reason = json::read_string(x); break;
      default: break;
    }
  });
  return r;
}

KnowledgeRecord read_knowledge_record(const Value& v) {
  KnowledgeRecord r;
  json::read_record(v, kKnowledge, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: r.id = json::read_string(x); break;
      case 1: r.kind = read_knowledge_kind(x); break;
      case 2: r.content = json::read_string(x); break;
      case 3: r.provenance = json::read_string(x); break;
      case 4: r.fresh_at_revision = json::read_u64(x); break;
      default: break;
    }
  });
  return r;
}

EvidenceRecord read_evidence_record(const Value& v) {
  EvidenceRecord r;
  json::read_record(v, kEvidence, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: r.id = json::read_string(x); break;
      case 1: r.source = json::read_string(x); break;
      case 2: r.content_hash = json::read_string(x); break;
      case 3: r.workspace_revision = json::read_u64(x); break;
      case 4: r.summary = json::read_string(x); break;
      default: break;
    }
  });
  return r;
}

WorkspaceState read_workspace_state(const Value& v) {
  WorkspaceState r;
  json::read_record(v, kWorkspace, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: r.root_identity = json::read_string(x); break;
      case 1: r.base_revision = json::read_string(x); break;
      case 2: r.revision = json::read_u64(x); break;
      case 3: r.changed_paths = json::read_string_set(x); break;
      case 4: r.locks = json::read_string_map(x); break;
      case 5: r.snapshots = json::read_string_list(x); break;
      default: break;
    }
  });
  return r;
}

ActionIntent read_action_intent(const Value& v) {
  ActionIntent r;
  json::read_record(v, kIntent, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: r.call_id = json::read_string(x); break;
      case 1: r.tool = json::read_string(x); break;
      case 2: r.input_hash = json::read_string(x); break;
      case 3: r.at_workspace_revision = json::read_u64(x); break;
      default: break;
    }
  });
  return r;
}

FailureRecord read_failure_record(const Value& v) {
  FailureRecord r;
  json::read_record(v, kFailure, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: r.family = json::read_string(x); break;
      case 1: r.attempt = json::read_string(x); break;
      case 2: r.retryable = json::read_bool(x); break;
      case 3: r.recovery = json::read_string(x); break;
      default: break;
    }
  });
  return r;
}

ChildRecord read_child_record(const Value& v) {
  ChildRecord r;
  json::read_record(v, kChild, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: r.id = json::read_string(x); break;
      case 1: r.contract = json::read_string(x); break;
      case 2: r.owner_paths = json::read_string_list(x); break;
      case 3: r.status = json::read_string(x); break;
      case 4: r.handoff_evidence = json::read_string_list(x); break;
      default: break;
    }
  });
  return r;
}

ProofRecord read_proof_record(const Value& v) {
  ProofRecord r;
  json::read_record(v, kProof, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: r.id = json::read_string(x); break;
      case 1: r.status = read_check_status(x); break;
      case 2: r.bound_revision = json::read_u64(x); break;
      case 3: r.evidence_id = json::read_string(x); break;
      default: break;
    }
  });
  return r;
}

VerificationState read_verification_state(const Value& v) {
  VerificationState r;
  json::read_record(v, kVerification, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: r.baseline = json::read_string_list(x); break;
      case 1: r.required_checks = json::read_map(x, read_proof_record); break;
      case 2: r.final_verdict = read_verification_verdict(x); break;
      default: break;
    }
  });
  return r;
}

MissionConversationState read_mission_conversation_state(const Value& v) {
  MissionConversationState r;
  json::read_record(v, kConversation, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: r.provider_cursor = json::read_string(x); break;
      case 1: r.recent_message_start = json::read_u64(x); break;
      case 2: r.recent_message_end = json::read_u64(x); break;
      case 3: r.compaction_generation = json::read_u64(x); break;
      default: break;
    }
  });
  return r;
}

MissionState read_mission_state(const Value& v) {
  MissionState s;
  json::read_record(v, kState, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: s.schema_version = read_schema_version(x); break;
      case 1: s.identity = read_mission_identity(x); break;
      case 2: s.contract = read_mission_contract(x); break;
      case 3: s.contract_revision = json::read_u64(x); break;
      case 4: s.contract_history = json::read_list(x, read_contract_revision); break;
      case 5: s.decisions = json::read_list(x, read_decision_record); break;
      case 6: s.policy = read_mission_policy(x); break;
      case 7: s.budget = read_mission_budget(x); break;
      case 8: s.plan = json::read_map(x, read_plan_node); break;
      case 9: s.focus = read_mission_focus(x); break;
      case 10: s.knowledge = json::read_map(x, read_knowledge_record); break;
      case 11: s.evidence = json::read_map(x, read_evidence_record); break;
      case 12: s.workspace = read_workspace_state(x); break;
      case 13: s.environment = read_environment_record(x); break;
      case 14: s.pending_actions = json::read_map(x, read_action_intent); break;
      case 15: s.failures = json::read_list(x, read_failure_record); break;
      case 16: s.children = json::read_map(x, read_child_record); break;
      case 17: s.verification = read_verification_state(x); break;
      case 18: s.conversation = read_mission_conversation_state(x); break;
      default: break;
    }
  });
  return s;
}

// ---- Matchers ----

std::optional<std::size_t> match_mission_state_member(std::string_view name) {
  return detail::match_field(kState, name);
}
std::optional<std::size_t> match_mission_identity_member(std::string_view name) {
  return detail::match_field(kIdentity, name);
}
std::optional<std::size_t> match_mission_contract_member(std::string_view name) {
  return detail::match_field(kContract, name);
}
std::optional<std::size_t> match_mission_policy_member(std::string_view name) {
  return detail::match_field(kPolicy, name);
}
std::optional<std::size_t> match_workspace_state_member(std::string_view name) {
  return detail::match_field(kWorkspace, name);
}
std::optional<std::size_t> match_knowledge_record_member(std::string_view name) {
  return detail::match_field(kKnowledge, name);
}
std::optional<std::size_t> match_plan_node_member(std::string_view name) {
  return detail::match_field(kPlanNode, name);
}
std::optional<std::size_t> match_mission_conversation_state_member(std::string_view name) {
  return detail::match_field(kConversation, name);
}
std::optional<std::size_t> match_verification_state_member(std::string_view name) {
  return detail::match_field(kVerification, name);
}

}  // namespace vireton::records
