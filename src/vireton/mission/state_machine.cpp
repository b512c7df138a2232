/*
 * Decides which events a mission may take and what each one changes. Every event type has a check
 * overload, which reads the state and throws on a refusal, and a commit overload, which changes
 * the state and relies on that check having passed; std::visit picks the overload from the event's
 * type. The two steps are separate so that the journal can make an event durable between them, and
 * a refused event leaves the state untouched. The workspace revision links many of the rules: a
 * successful consequential result raises it, and passed proofs count only while bound to its
 * current value.
 */
#include "vireton/mission/state_machine.h"

#include <set>
#include <string>
#include <utility>
#include <variant>

#include "vireton/base/error.h"
#include "vireton/base/utf8.h"
#include "vireton/mission/storage.h"

namespace vireton::mission {
namespace {

using records::MissionPhase;
using records::MissionState;

[[noreturn]] void refuse(const char* message) { throw Error(message); }

bool blank(std::string_view s) { return utf8::is_blank(s); }

// ---- Checks: read the state, never change it ----

void check(const MissionState&, const records::CreatedEvent&) {
  // Appending and replaying handle the creation event themselves, so one that arrives here is
  // being applied as an ordinary event and is refused.
  refuse("creation can only be the first event");
}

// The group of the target phase selects the rule. An interruption can be entered from any phase
// that is not closed; every other target needs a row in is_ordinary_move. No row there leads to
// accepted, revise or reverted, so those phases are reached only through an OutcomeDecidedEvent.
void check(const MissionState& s, const records::TransitionEvent& e) {
  const MissionPhase current = s.focus.phase;
  if (e.from != current) refuse("transition source does not match current phase");
  if (blank(e.cause)) refuse("mission phase transition is not allowed");
  if (phase_group(e.to) == PhaseGroup::interruption) {
    if (is_closed_phase(current)) refuse("mission phase transition is not allowed");
    return;
  }
  if (!is_ordinary_move(current, e.to)) refuse("mission phase transition is not allowed");
  // Verify is the only phase with an ordinary move to handoff, so this test guards the one way in.
  if (current == MissionPhase::verify && e.to == MissionPhase::handoff && !proofs_are_current(s)) {
    refuse("verified handoff requires every proof at the current workspace revision");
  }
}

void check(const MissionState&, const records::PlanRevisedEvent& e) {
  if (blank(e.cause)) refuse("plan revision needs a cause");
  std::set<std::string_view> ids;
  // All ids are collected before any dependency is looked up, so a node may depend on one listed
  // after it: "a" depending on "b" passes even when "a" comes first. The views point into the
  // event, which outlives the set.
  for (const auto& node : e.nodes) {
    if (!ids.insert(node.id).second) refuse("plan node ids must be unique");
  }
  for (const auto& node : e.nodes) {
    for (const auto& dep : node.dependencies) {
      if (!ids.contains(dep)) refuse("plan dependency does not exist");
    }
  }
  if (e.active_node && !ids.contains(*e.active_node)) refuse("active plan node does not exist");
}

void check(const MissionState& s, const records::ContractAmendedEvent& e) {
  // The expected revision ties an amendment to the contract it was written against: one prepared
  // for revision 2 is refused once the contract is at 3. Pending actions must be settled first.
  const bool phase_ok =
      s.focus.phase == MissionPhase::contract || s.focus.phase == MissionPhase::revise;
  if (!phase_ok || e.expected_revision != s.contract_revision || blank(e.contract.outcome) ||
      blank(e.reason) || !s.pending_actions.empty()) {
    refuse("contract amendment is stale or invalid");
  }
}

void check(const MissionState& s, const records::OutcomeDecidedEvent& e) {
  if (s.focus.phase != MissionPhase::handoff || blank(e.reason) || !s.pending_actions.empty()) {
    refuse("outcome decision requires a safe handoff boundary");
  }
  switch (e.decision) {
    case records::OutcomeDecision::reverted: {
      if (!e.checkpoint) refuse("revert decision requires a restored checkpoint");
      bool known = false;
      // Only ids that earlier CheckpointEvents added to the workspace's snapshots, or that the
      // initial state carried, can be reverted to.
      for (const auto& id : s.workspace.snapshots) known = known || id == *e.checkpoint;
      if (!known) refuse("revert checkpoint is not part of this mission");
      break;
    }
    case records::OutcomeDecision::accepted:
      // Tested again although entering handoff required it: a consequential result that succeeds
      // during handoff raises the workspace revision and resets the verdict.
      if (!proofs_are_current(s)) refuse("acceptance requires current independent proof");
      if (e.checkpoint) refuse("acceptance does not take a rollback checkpoint");
      break;
    case records::OutcomeDecision::revise:
      if (e.checkpoint) refuse("revision does not take a rollback checkpoint");
      break;
  }
}

void check(const MissionState& s, const records::ConsequentialIntentEvent& e) {
  const auto& i = e.intent;
  // A call id must be unique only among pending actions; once its result has erased the entry, the
  // id can be used again. The revision test refuses an intent formed against an older workspace.
  if (blank(i.call_id) || blank(i.tool) || blank(i.input_hash) ||
      i.at_workspace_revision != s.workspace.revision || s.pending_actions.contains(i.call_id)) {
    refuse("invalid or duplicate consequential action intent");
  }
}

void check(const MissionState& s, const records::ConsequentialResultEvent& e) {
  if (blank(e.tool) || blank(e.result_hash)) refuse("consequential result needs tool and hash");
  const auto it = s.pending_actions.find(e.call_id);
  if (it == s.pending_actions.end()) refuse("consequential result has no matching intent");
  if (it->second.tool != e.tool) refuse("consequential result tool does not match its intent");
}

// Accepted in any state. The empty overloads are still needed, because std::visit must find one
// for each event type.
void check(const MissionState&, const records::ApprovalDecisionEvent&) {}
void check(const MissionState&, const records::KnowledgeRecordedEvent&) {}

void check(const MissionState& s, const records::CompactedEvent& e) {
  const auto& c = s.conversation;
  // Generations advance by exactly one: after 4, only 5 is accepted. At UINT64_MAX the addition
  // would wrap to 0, so that case is refused first. Start and end may be equal, which is a range
  // of one.
  if (c.compaction_generation == UINT64_MAX || e.generation != c.compaction_generation + 1 ||
      e.source_start > e.source_end || e.manifest_hash.empty()) {
    refuse("invalid compaction manifest");
  }
}

void check(const MissionState&, const records::ChildHandoffEvent&) {}

void check(const MissionState& s, const records::VerifierVerdictEvent& e) {
  // Only a passed proof must match the current revision; a proof with another status is recorded
  // whatever revision it names.
  if (e.proof.status == records::CheckStatus::passed &&
      e.proof.bound_revision != s.workspace.revision) {
    refuse("proof is not bound to the current workspace revision");
  }
}

void check(const MissionState& s, const records::EnvironmentVerificationEvent& e) {
  const bool known = e.status == "passed" || e.status == "failed" || e.status == "partial";
  if (!known || blank(e.evidence_hash)) refuse("invalid environment verification result");
  // The commit dereferences the optional environment without testing it and depends on this
  // refusal.
  if (!s.environment) refuse("environment verification has no captured environment");
}

void check(const MissionState&, const records::CheckpointEvent&) {}

// ---- Commits: the changes of an accepted event ----

void invalidate_all_proofs(MissionState& s) {
  for (auto& [id, proof] : s.verification.required_checks) {
    proof.status = records::CheckStatus::invalidated;
  }
  s.verification.final_verdict = records::VerificationVerdict::unverified;
}

void commit(MissionState&, records::CreatedEvent&&) {}

void commit(MissionState& s, records::TransitionEvent&& e) {
  s.focus.phase = e.to;
  switch (e.to) {
    case MissionPhase::blocked:
    case MissionPhase::cancelled:
    case MissionPhase::failed:
      s.focus.stop_reason = std::move(e.cause);
      break;
    // Paused and recovering land here as well, so their cause is not kept as a stop reason, and
    // any earlier reason is cleared.
    default:
      s.focus.stop_reason.reset();
  }
}

void commit(MissionState& s, records::PlanRevisedEvent&& e) {
  // The new plan replaces the old one whole; nodes are not merged. Each id is copied out as the
  // key because the node itself is moved into the map.
  s.plan.clear();
  for (auto& node : e.nodes) {
    std::string id = node.id;
    s.plan.insert_or_assign(std::move(id), std::move(node));
  }
  s.focus.active_node = std::move(e.active_node);
}

void commit(MissionState& s, records::ContractAmendedEvent&& e) {
  s.contract_revision = saturating_add(e.expected_revision, 1);
  // Copied here because the next statement moves the contract into the history. The last history
  // entry must equal the current contract and revision, which validate_mission_state tests.
  s.contract = e.contract;
  s.contract_history.push_back({s.contract_revision, std::move(e.contract), std::move(e.reason)});
  invalidate_all_proofs(s);
  // The plan goes with the old contract, and the active node with it, since an active node must
  // name a node of the plan. The phase stays as it was.
  s.plan.clear();
  s.focus.active_node.reset();
}

void commit(MissionState& s, records::OutcomeDecidedEvent&& e) {
  const bool reverted = e.decision == records::OutcomeDecision::reverted;
  // Records the contract and workspace revisions the decision was made against. The phase is then
  // set directly, without consulting the move table.
  s.decisions.push_back({e.decision, std::move(e.reason), s.contract_revision,
                         s.workspace.revision,
                         reverted ? std::move(e.checkpoint) : std::nullopt});
  switch (e.decision) {
    case records::OutcomeDecision::accepted:
      s.focus.phase = MissionPhase::accepted;
      break;
    case records::OutcomeDecision::revise:
      s.focus.phase = MissionPhase::revise;
      break;
    case records::OutcomeDecision::reverted:
      s.focus.phase = MissionPhase::reverted;
      break;
  }
}

void commit(MissionState& s, records::ConsequentialIntentEvent&& e) {
  std::string key = e.intent.call_id;
  s.pending_actions.insert_or_assign(std::move(key), std::move(e.intent));
}

void commit(MissionState& s, records::ConsequentialResultEvent&& e) {
  // A failed action is also settled and counted against the tool budget, but it leaves the
  // workspace revision and the proofs alone.
  s.pending_actions.erase(e.call_id);
  s.budget.tools_used = saturating_add(s.budget.tools_used, 1);
  if (!e.succeeded) return;
  s.workspace.revision = saturating_add(s.workspace.revision, 1);
  for (auto& path : e.changed_paths) s.workspace.changed_paths.insert(std::move(path));
  // The revision has already been raised: a success at revision 7 makes it 8, and a proof bound to
  // 7 becomes invalidated. The final verdict falls in any case, so verification has to be recorded
  // again.
  for (auto& [id, proof] : s.verification.required_checks) {
    if (proof.bound_revision != s.workspace.revision) {
      proof.status = records::CheckStatus::invalidated;
    }
  }
  s.verification.final_verdict = records::VerificationVerdict::unverified;
}

void commit(MissionState& s, records::ApprovalDecisionEvent&& e) {
  // Allowing adds the lease or replaces the capability of an existing one. Denying removes it, and
  // does nothing when the lease is unknown.
  if (e.allowed) {
    s.policy.approval_leases.insert_or_assign(std::move(e.lease_id), std::move(e.capability));
  } else {
    s.policy.approval_leases.erase(e.lease_id);
  }
}

void commit(MissionState& s, records::KnowledgeRecordedEvent&& e) {
  std::string key = e.record.id;
  s.knowledge.insert_or_assign(std::move(key), std::move(e.record));
}

void commit(MissionState& s, records::CompactedEvent&& e) {
  s.conversation.compaction_generation = e.generation;
  // The compacted range includes its end, so with source_end at 40 the recent messages start at
  // 41.
  s.conversation.recent_message_start = saturating_add(e.source_end, 1);
}

void commit(MissionState& s, records::ChildHandoffEvent&& e) {
  std::string key = e.child.id;
  s.children.insert_or_assign(std::move(key), std::move(e.child));
}

void commit(MissionState& s, records::VerifierVerdictEvent&& e) {
  std::string key = e.proof.id;
  // A later proof with the same id replaces the earlier one. The verdict is stored as the event
  // gives it; proofs_are_current later requires the verdict and each recorded proof to agree.
  s.verification.required_checks.insert_or_assign(std::move(key), std::move(e.proof));
  s.verification.final_verdict = e.verdict;
}

void commit(MissionState& s, records::EnvironmentVerificationEvent&& e) {
  s.environment->verification_status = std::move(e.status);
  s.environment->verification_evidence_hash = std::move(e.evidence_hash);
}

void commit(MissionState& s, records::CheckpointEvent&& e) {
  // The id is copied here before the next line moves it. A checkpoint not marked safe still joins
  // the snapshots, and so can be named by a revert decision, but last_safe_checkpoint keeps its
  // earlier value.
  if (e.safe) s.identity.last_safe_checkpoint = e.id;
  s.workspace.snapshots.push_back(std::move(e.id));
}

}  // namespace

PhaseGroup phase_group(MissionPhase phase) {
  switch (phase) {
    case MissionPhase::accepted:
    case MissionPhase::revise:
    case MissionPhase::reverted:
      return PhaseGroup::outcome;
    case MissionPhase::paused:
    case MissionPhase::blocked:
    case MissionPhase::cancelled:
    case MissionPhase::failed:
    case MissionPhase::recovering:
      return PhaseGroup::interruption;
    default:
      return PhaseGroup::ordinary;
  }
}

// Closed phases are final: is_ordinary_move has no row for them, interruptions are refused, and
// outcome decisions require handoff. Revise is an outcome but not closed, because work continues
// from it to plan.
bool is_closed_phase(MissionPhase phase) {
  return phase == MissionPhase::accepted || phase == MissionPhase::reverted ||
         phase == MissionPhase::cancelled || phase == MissionPhase::failed;
}

// The table of moves a TransitionEvent may make outside interruptions. Paused resumes at execute
// whatever phase was interrupted, while blocked and recovering start again from recon. Handoff
// falls to the default, so it is left only by an outcome decision or an interruption.
bool is_ordinary_move(MissionPhase from, MissionPhase to) {
  using P = MissionPhase;
  switch (from) {
    case P::intake:
      return to == P::recon;
    case P::recon:
      return to == P::contract;
    case P::contract:
      return to == P::baseline;
    case P::baseline:
      return to == P::plan;
    case P::plan:
      return to == P::execute;
    case P::execute:
      return to == P::evaluate;
    case P::evaluate:
      return to == P::execute || to == P::replan || to == P::challenge;
    case P::replan:
      return to == P::plan;
    case P::challenge:
      return to == P::verify;
    case P::verify:
      return to == P::replan || to == P::handoff;
    case P::revise:
      return to == P::plan;
    case P::paused:
      return to == P::execute;
    case P::blocked:
    case P::recovering:
      return to == P::recon;
    default:
      return false;
  }
}

bool proofs_are_current(const MissionState& s) {
  const auto& v = s.verification;
  if (v.final_verdict != records::VerificationVerdict::verified) return false;
  // Without this test the loop below would pass with no checks at all, and a verdict alone would
  // count as proof.
  if (v.required_checks.empty()) return false;
  for (const auto& [id, proof] : v.required_checks) {
    if (proof.status != records::CheckStatus::passed) return false;
    if (proof.bound_revision != s.workspace.revision) return false;
  }
  return true;
}

void check_mission_event(const MissionState& state, const records::MissionEvent& event) {
  std::visit([&](const auto& e) { check(state, e); }, event);
}

// Consumes the event, moving its strings and records into the state, so the caller must not rely
// on its contents afterwards. Run check_mission_event on the same state first; nothing is tested
// here.
void commit_mission_event(MissionState& state, records::MissionEvent&& event) {
  std::visit([&](auto&& e) { commit(state, std::move(e)); }, std::move(event));
}

void apply_mission_event(MissionState& state, const records::MissionEvent& event) {
  check_mission_event(state, event);
  // Commits a copy, because commit consumes its event and the caller's is const.
  commit_mission_event(state, records::MissionEvent(event));
}

void validate_mission_state(const MissionState& s) {
  check_mission_id(s.identity.mission_id);
  if (s.schema_version != records::kMissionSchemaVersion) {
    throw Error::format("unsupported mission schema version {}", s.schema_version);
  }
  if (blank(s.contract.outcome)) refuse("mission outcome cannot be empty");
  // Revisions start at 1, and the newest history entry must repeat the current contract and its
  // revision, as an amendment leaves them.
  if (s.contract_revision == 0 || s.contract_history.empty() ||
      s.contract_history.back().revision != s.contract_revision ||
      s.contract_history.back().contract != s.contract) {
    refuse("mission contract history is inconsistent");
  }
  std::string compact;
  records::serialize_mission_state_compact(s, compact);
  // Measured on the compact form, the same measure the snapshot writer applies before it writes.
  if (compact.size() > kMissionStateLimit) {
    throw Error::format("mission state exceeds its {} byte limit", kMissionStateLimit);
  }
}

MissionState migrate_mission_state(MissionState s) {
  if (s.schema_version == 1) {
    s.schema_version = records::kMissionSchemaVersion;
    // History is filled in only when both the revision and the history are absent. A version 1
    // state with just one of them, such as revision 3 with an empty history, is left alone and
    // refused by the validation below.
    if (s.contract_revision == 0 && s.contract_history.empty()) {
      s.contract_revision = 1;
      s.contract_history.push_back({1, s.contract, "migrated initial contract"});
    }
  } else if (s.schema_version != records::kMissionSchemaVersion) {
    throw Error::format("unsupported mission schema version {}", s.schema_version);
  }
  validate_mission_state(s);
  return s;
}

}  // namespace vireton::mission
