/*
 * Exercises the mission rules in memory, without a journal file: which phase moves and events are
 * refused and with which text, what accepted events change, which whole states are valid, and how
 * a version 1 state is lifted. Cases start from the fixture's valid state, alter the fields that
 * matter and then run a check, an event or a migration. Refusals arrive as text through failure,
 * where an empty string means success. Cases that break two rules at once pin down which rule
 * answers first, so the order of checks is part of what is tested.
 */
#include "vireton/mission/state_machine.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "mission/mission_fixture.h"
#include "support/failure.h"
#include "vireton/records/mission_enums.h"

namespace vireton::mission {
namespace {

using records::CheckStatus;
using records::MissionEvent;
using records::MissionPhase;
using records::MissionState;
using records::OutcomeDecision;
using records::VerificationVerdict;
using P = MissionPhase;
using testing::initial_state;
using vireton::testing::failure;

// Listed by hand, so a phase added to the enum has to be added here as well. The pair test below
// walks 19 x 19 x 2 = 722 combinations of it.
constexpr P kAllPhases[] = {P::intake,  P::recon,     P::contract,  P::baseline, P::plan,
                            P::execute, P::evaluate,  P::replan,    P::challenge, P::verify,
                            P::handoff, P::accepted,  P::revise,    P::reverted, P::paused,
                            P::blocked, P::cancelled, P::failed,    P::recovering};

// The ordinary moves as the phase machine lists them.
const std::map<P, std::set<P>>& ordinary_moves() {
  // Spelled out separately from the table in the code under test, so a change there fails until it
  // is repeated here. Handoff, accepted, reverted, cancelled and failed have no entry, as no
  // ordinary move leaves them.
  static const std::map<P, std::set<P>> moves = {
      {P::intake, {P::recon}},       {P::recon, {P::contract}},
      {P::contract, {P::baseline}},  {P::baseline, {P::plan}},
      {P::plan, {P::execute}},       {P::execute, {P::evaluate}},
      {P::evaluate, {P::execute, P::replan, P::challenge}},
      {P::replan, {P::plan}},        {P::challenge, {P::verify}},
      {P::verify, {P::replan, P::handoff}},
      {P::revise, {P::plan}},        {P::paused, {P::execute}},
      {P::blocked, {P::recon}},      {P::recovering, {P::recon}},
  };
  return moves;
}

// Targets that may be entered from any phase that is not closed, their own included: paused to
// paused is accepted.
bool interruption(P p) {
  return p == P::paused || p == P::blocked || p == P::cancelled || p == P::failed ||
         p == P::recovering;
}
// Phases that no transition leaves. Cancelled and failed are in both sets, reachable as
// interruptions but final once reached. Handoff is missing here: it has no ordinary move, yet it
// can still be interrupted.
bool closed(P p) {
  return p == P::accepted || p == P::reverted || p == P::cancelled || p == P::failed;
}

// One passed proof bound to the workspace revision, verdict verified.
void make_proofs_current(MissionState& s) {
  // Binds to the revision at the time of the call. A test that raises the workspace revision
  // afterwards turns this proof stale.
  s.verification.required_checks["vurori"] = {"vurori", CheckStatus::passed, s.workspace.revision,
                                              "ev-1"};
  s.verification.final_verdict = VerificationVerdict::verified;
}

// Gives the refusal's text, or an empty string if the event was accepted, in which case `s` has
// been changed.
std::string apply_text(MissionState& s, const MissionEvent& e) {
  return failure([&] { apply_mission_event(s, e); });
}

TEST(PhaseMachine, EveryPairOfPhasesFollowsTheMoveTable) {
  for (P from : kAllPhases) {
    for (P to : kAllPhases) {
      for (bool proofs : {false, true}) {
        // Built anew for every combination, because an accepted move changes the state.
        MissionState s = initial_state();
        s.focus.phase = from;
        if (proofs) make_proofs_current(s);
        const std::string got = apply_text(s, testing::move(from, to, "next"));
        std::string want;
        // Interruptions come first because the move table does not list them; looked up there,
        // each would be expected to fail. In the next branch, contains runs before at, which would
        // throw for a phase without an entry.
        if (interruption(to)) {
          if (closed(from)) want = "mission phase transition is not allowed";
        } else if (!ordinary_moves().contains(from) || !ordinary_moves().at(from).contains(to)) {
          want = "mission phase transition is not allowed";
        } else if (from == P::verify && to == P::handoff && !proofs) {
          // The one move that depends on proofs. Verify to replan is accepted with or without
          // them, while verify to handoff passes just when `proofs` is true.
          want = "verified handoff requires every proof at the current workspace revision";
        }
        const std::string where = fmt::format("{} -> {} (proofs current: {})",
                                              records::spelling(from), records::spelling(to),
                                              proofs);
        EXPECT_EQ(got, want) << where;
        if (want.empty()) {
          EXPECT_EQ(s.focus.phase, to) << where;
        }
      }
    }
  }
}

TEST(PhaseMachine, SourceAndCauseAreCheckedFirst) {
  MissionState s = initial_state();
  // The source message wins even over a blank cause.
  EXPECT_EQ(apply_text(s, testing::move(P::recon, P::contract, " ")),
            "transition source does not match current phase");
  // A blank cause (any White_Space, U+3000 included) refuses an allowed move.
  for (const char* cause : {"", " \t\n", "\u3000\u00a0"}) {
    EXPECT_EQ(apply_text(s, testing::move(P::intake, P::recon, cause)),
              "mission phase transition is not allowed")
        << cause;
  }
}

// In these cases blocked, cancelled and failed store the cause as the stop reason, and recon,
// recovering and paused clear whatever was there.
TEST(PhaseMachine, StopReasonFollowsTheTarget) {
  struct Case {
    P from, to;
    const char* cause;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {P::execute, P::blocked, "  waiting on CI", "  waiting on CI"},  // kept as written
      {P::blocked, P::blocked, "second", "second"},                    // replaced
      {P::recovering, P::failed, " gave up", " gave up"},
      {P::plan, P::cancelled, "user stopped", "user stopped"},
      {P::blocked, P::recon, "unblocked", std::nullopt},
      {P::blocked, P::recovering, "retrying", std::nullopt},
      {P::blocked, P::paused, "pausing", std::nullopt},
      {P::paused, P::paused, "still paused", std::nullopt},
  };
  for (const Case& c : cases) {
    MissionState s = initial_state();
    s.focus.phase = c.from;
    // Set beforehand so that the cases expecting no reason prove it was cleared, and the others
    // that it was replaced.
    s.focus.stop_reason = "earlier reason";
    apply_mission_event(s, testing::move(c.from, c.to, c.cause));
    EXPECT_EQ(s.focus.stop_reason, c.want) << records::spelling(c.to);
  }
}

// ---- Refusals: every message of the rule book, with the edge that reaches it ----

struct Refusal {
  // Printed when the case fails, to find it in the table.
  const char* name;
  // Runs on a fresh initial state before the event is checked.
  std::function<void(MissionState&)> setup;
  MissionEvent event;
  // Compared with the whole text of the refusal, not with a part of it.
  const char* message;
};

// A valid node unless the caller's id or dependencies make it otherwise, so a refused plan points
// to those.
records::PlanNode node(std::string id, std::vector<std::string> deps = {}) {
  return {std::move(id), std::move(deps), "pending", "zorid", "out", "proof", std::nullopt};
}

// Starts from the fixture's contract and changes the outcome alone, so a blank outcome is the one
// thing that can be wrong with it.
records::MissionContract contract(std::string outcome) {
  MissionState s = initial_state();
  s.contract.outcome = std::move(outcome);
  return s.contract;
}

// Sets the phase directly and skips the moves that lead there; fields those moves would have
// touched keep their initial values.
void at(MissionState& s, P phase) { s.focus.phase = phase; }
// Leaves one open intent, c1 for edit_file, which the result cases below match or miss on purpose.
void pending(MissionState& s) {
  s.pending_actions["c1"] = {"c1", "edit_file", "sha256:in", s.workspace.revision};
}

TEST(RuleBook, RefusesWithItsMessage) {
  // For events that are wrong even against the untouched initial state.
  const auto none = [](MissionState&) {};
  // Event numbers are relative to the initial state, which has contract revision 1, workspace
  // revision 0 and compaction generation 0. That is why an intent at revision 1 is refused and a
  // compaction to generation 2 skips one. In the last generation case, UINT64_MAX + 1 wraps to 0,
  // and an event naming generation 0 must still be refused.
  const Refusal cases[] = {
      {"creation", none, records::CreatedEvent{initial_state()},
       "creation can only be the first event"},
      {"plan blank cause", none, records::PlanRevisedEvent{{node("a")}, std::nullopt, "\t"},
       "plan revision needs a cause"},
      {"plan repeated id", none, records::PlanRevisedEvent{{node("a"), node("a")}, "a", "c"},
       "plan node ids must be unique"},
      {"plan dependency only in the old plan",
       [](MissionState& s) { s.plan["old"] = node("old"); },
       records::PlanRevisedEvent{{node("a"), node("b", {"old"})}, std::nullopt, "c"},
       "plan dependency does not exist"},
      {"plan active node missing", none, records::PlanRevisedEvent{{}, "a", "c"},
       "active plan node does not exist"},
      {"amend in plan", [](MissionState& s) { at(s, P::plan); },
       records::ContractAmendedEvent{1, contract("new"), "why"},
       "contract amendment is stale or invalid"},
      {"amend stale revision",
       [](MissionState& s) {
         // The contract phase permits amendments, so what is left to refuse is the number: the
         // event amends revision 1 while the state is at 2.
         at(s, P::contract);
         s.contract_revision = 2;
       },
       records::ContractAmendedEvent{1, contract("new"), "why"},
       "contract amendment is stale or invalid"},
      {"amend blank outcome", [](MissionState& s) { at(s, P::revise); },
       records::ContractAmendedEvent{1, contract(" "), "why"},
       "contract amendment is stale or invalid"},
      {"amend blank reason", [](MissionState& s) { at(s, P::revise); },
       records::ContractAmendedEvent{1, contract("new"), ""},
       "contract amendment is stale or invalid"},
      {"amend with pending action",
       [](MissionState& s) {
         // Phase, revision, outcome and reason are all acceptable here; the open action alone
         // blocks the amendment.
         at(s, P::contract);
         pending(s);
       },
       records::ContractAmendedEvent{1, contract("new"), "why"},
       "contract amendment is stale or invalid"},
      {"outcome outside handoff", [](MissionState& s) { at(s, P::verify); },
       records::OutcomeDecidedEvent{OutcomeDecision::revise, "r", std::nullopt},
       "outcome decision requires a safe handoff boundary"},
      {"outcome blank reason", [](MissionState& s) { at(s, P::handoff); },
       records::OutcomeDecidedEvent{OutcomeDecision::revise, " ", std::nullopt},
       "outcome decision requires a safe handoff boundary"},
      {"outcome with pending action",
       [](MissionState& s) {
         // The phase and the reason are right, so the refusal comes from the action that still
         // awaits its result.
         at(s, P::handoff);
         pending(s);
       },
       records::OutcomeDecidedEvent{OutcomeDecision::revise, "r", std::nullopt},
       "outcome decision requires a safe handoff boundary"},
      {"accept without proof", [](MissionState& s) { at(s, P::handoff); },
       records::OutcomeDecidedEvent{OutcomeDecision::accepted, "r", std::nullopt},
       "acceptance requires current independent proof"},
      {"accept with stale proof",
       [](MissionState& s) {
         // The order matters: the proof is bound to revision 0 and then the workspace moves to 3.
         // Raising the revision first would bind the proof to 3 and make it current.
         at(s, P::handoff);
         make_proofs_current(s);
         s.workspace.revision = 3;
       },
       records::OutcomeDecidedEvent{OutcomeDecision::accepted, "r", std::nullopt},
       "acceptance requires current independent proof"},
      {"accept with checkpoint",
       [](MissionState& s) {
         // Current proofs satisfy the rule on independent proof, which leaves the checkpoint as
         // the only thing wrong.
         at(s, P::handoff);
         make_proofs_current(s);
       },
       records::OutcomeDecidedEvent{OutcomeDecision::accepted, "r", "cp-1"},
       "acceptance does not take a rollback checkpoint"},
      {"revise with checkpoint", [](MissionState& s) { at(s, P::handoff); },
       records::OutcomeDecidedEvent{OutcomeDecision::revise, "r", "cp-1"},
       "revision does not take a rollback checkpoint"},
      {"revert without checkpoint", [](MissionState& s) { at(s, P::handoff); },
       records::OutcomeDecidedEvent{OutcomeDecision::reverted, "r", std::nullopt},
       "revert decision requires a restored checkpoint"},
      {"revert to a foreign checkpoint",
       [](MissionState& s) {
         // One checkpoint is recorded and another is named, so the refusal is about membership and
         // not about an empty list.
         at(s, P::handoff);
         s.workspace.snapshots = {"cp-1"};
       },
       records::OutcomeDecidedEvent{OutcomeDecision::reverted, "r", "cp-2"},
       "revert checkpoint is not part of this mission"},
      {"intent blank tool", none,
       records::ConsequentialIntentEvent{{"c1", " ", "sha256:in", 0}},
       "invalid or duplicate consequential action intent"},
      {"intent at another revision", none,
       records::ConsequentialIntentEvent{{"c1", "run", "sha256:in", 1}},
       "invalid or duplicate consequential action intent"},
      {"intent repeated call id", pending,
       records::ConsequentialIntentEvent{{"c1", "run", "sha256:in", 0}},
       "invalid or duplicate consequential action intent"},
      {"result blank tool without intent", none,
       records::ConsequentialResultEvent{"c9", "", true, "sha256:out", {}},
       "consequential result needs tool and hash"},
      {"result blank hash", pending,
       records::ConsequentialResultEvent{"c1", "edit_file", true, " ", {}},
       "consequential result needs tool and hash"},
      {"result without intent", pending,
       records::ConsequentialResultEvent{"c9", "edit_file", true, "sha256:out", {}},
       "consequential result has no matching intent"},
      {"result for another tool", pending,
       records::ConsequentialResultEvent{"c1", "run", true, "sha256:out", {}},
       "consequential result tool does not match its intent"},
      {"compaction skips a generation", none, records::CompactedEvent{2, 0, 9, "sha256:m"},
       "invalid compaction manifest"},
      {"compaction start after end", none, records::CompactedEvent{1, 10, 9, "sha256:m"},
       "invalid compaction manifest"},
      {"compaction empty manifest", none, records::CompactedEvent{1, 0, 9, ""},
       "invalid compaction manifest"},
      {"compaction past the last generation",
       [](MissionState& s) { s.conversation.compaction_generation = UINT64_MAX; },
       records::CompactedEvent{0, 0, 9, "sha256:m"}, "invalid compaction manifest"},
      {"passed proof unbound", none,
       records::VerifierVerdictEvent{{"v", CheckStatus::passed, std::nullopt, std::nullopt},
                                     VerificationVerdict::verified},
       "proof is not bound to the current workspace revision"},
      {"passed proof bound elsewhere", none,
       records::VerifierVerdictEvent{{"v", CheckStatus::passed, 4, std::nullopt},
                                     VerificationVerdict::verified},
       "proof is not bound to the current workspace revision"},
      {"environment status in other case", none,
       records::EnvironmentVerificationEvent{"Passed", "sha256:e"},
       "invalid environment verification result"},
      {"environment blank evidence", none,
       records::EnvironmentVerificationEvent{"partial", " "},
       "invalid environment verification result"},
      {"environment not captured", [](MissionState& s) { s.environment.reset(); },
       records::EnvironmentVerificationEvent{"partial", "sha256:e"},
       "environment verification has no captured environment"},
  };
  for (const Refusal& c : cases) {
    MissionState s = initial_state();
    c.setup(s);
    // Kept to show that a refusal leaves the state untouched, down to the last field that equality
    // compares.
    const MissionState before = s;
    // Calls the check alone, without applying, as the event source of the property test does to
    // filter its candidates.
    EXPECT_EQ(failure([&] { check_mission_event(s, c.event); }), c.message) << c.name;
    EXPECT_EQ(s, before) << c.name << ": a refused check changed the state";
  }
}

// ---- What accepted events change ----

TEST(RuleBook, PlanRevisionReplacesThePlanWhateverTheNodeOrder) {
  MissionState s = initial_state();
  s.plan["old"] = node("old");
  s.focus.active_node = "old";
  // b names a before a appears in the list. Dependencies are looked up in the whole new plan, so
  // the order of nodes does not matter, and the old node is dropped instead of merged.
  apply_mission_event(s, records::PlanRevisedEvent{{node("b", {"a"}), node("a")}, "b", "c"});
  EXPECT_EQ(s.plan.size(), 2u);
  EXPECT_EQ(s.plan.at("b").dependencies, std::vector<std::string>{"a"});
  EXPECT_EQ(s.focus.active_node, "b");
  // Revising the plan is no phase move; the state stays where it was.
  EXPECT_EQ(s.focus.phase, P::intake);
  // An empty plan without an active node empties both.
  apply_mission_event(s, records::PlanRevisedEvent{{}, std::nullopt, "c"});
  EXPECT_TRUE(s.plan.empty());
  EXPECT_EQ(s.focus.active_node, std::nullopt);
}

TEST(RuleBook, AmendmentInvalidatesProofsAndClearsThePlan) {
  MissionState s = initial_state();
  // Revise is one of the phases that permit an amendment; the table above shows plan being
  // refused.
  at(s, P::revise);
  make_proofs_current(s);
  s.plan["a"] = node("a");
  s.focus.active_node = "a";
  // The event names the revision it amends, 1, and not the one it creates, 2.
  apply_mission_event(s, records::ContractAmendedEvent{1, contract("new outcome"), "scope grew"});
  EXPECT_EQ(s.contract_revision, 2u);
  EXPECT_EQ(s.contract.outcome, "new outcome");
  ASSERT_EQ(s.contract_history.size(), 2u);
  EXPECT_EQ(s.contract_history[1].revision, 2u);
  // The new entry must equal the current contract, the same consistency that
  // validate_mission_state demands.
  EXPECT_EQ(s.contract_history[1].contract, s.contract);
  EXPECT_EQ(s.contract_history[1].reason, "scope grew");
  // The proof stays in the map with a new status, so the record of which checks are required
  // survives the amendment.
  EXPECT_EQ(s.verification.required_checks.at("vurori").status, CheckStatus::invalidated);
  EXPECT_EQ(s.verification.final_verdict, VerificationVerdict::unverified);
  EXPECT_TRUE(s.plan.empty());
  EXPECT_EQ(s.focus.active_node, std::nullopt);
  // Amending does not lead back to planning by itself; that takes a separate transition.
  EXPECT_EQ(s.focus.phase, P::revise);

  // Held at the largest revision instead of wrapping to 0.
  s.contract_revision = UINT64_MAX;
  // The phase is still revise and the event names the current revision, so it is accepted even
  // though the counter cannot grow.
  apply_mission_event(s, records::ContractAmendedEvent{UINT64_MAX, contract("x"), "again"});
  EXPECT_EQ(s.contract_revision, UINT64_MAX);
}

TEST(RuleBook, OutcomesRecordTheirDecision) {
  MissionState s = initial_state();
  at(s, P::handoff);
  make_proofs_current(s);
  s.workspace.revision = 0;
  s.focus.stop_reason = "kept";
  apply_mission_event(s, records::OutcomeDecidedEvent{OutcomeDecision::accepted, "done", {}});
  ASSERT_EQ(s.decisions.size(), 1u);
  // The 1 and the 0 match the contract and workspace revisions of `s` when the decision was made.
  EXPECT_EQ(s.decisions[0], (records::DecisionRecord{OutcomeDecision::accepted, "done", 1, 0, {}}));
  // The decision moves the phase itself. The move table has no way from handoff to accepted, so a
  // transition event could not do it.
  EXPECT_EQ(s.focus.phase, P::accepted);
  // A decision leaves the stop reason alone, whereas a transition to an ordinary target such as
  // recon clears it.
  EXPECT_EQ(s.focus.stop_reason, "kept");

  // A revert may name any recorded checkpoint, safe or not.
  MissionState r = initial_state();
  // Recording the checkpoint is what lets the revert below name it; an id missing from the
  // snapshots would be refused.
  apply_mission_event(r, records::CheckpointEvent{"cp-unsafe", false});
  at(r, P::handoff);
  apply_mission_event(r, records::OutcomeDecidedEvent{OutcomeDecision::reverted, "undo",
                                                      "cp-unsafe"});
  EXPECT_EQ(r.decisions.back().checkpoint, "cp-unsafe");
  EXPECT_EQ(r.focus.phase, P::reverted);
}

TEST(RuleBook, ConsequentialResultsCountAndMoveTheWorkspace) {
  MissionState s = initial_state();
  make_proofs_current(s);
  // Bound to revision 1 while the workspace is still at 0, so it becomes current once a result
  // succeeds.
  s.verification.required_checks["ahead"] = {"ahead", CheckStatus::passed, 1, std::nullopt};
  apply_mission_event(s, records::ConsequentialIntentEvent{{"c1", "run", "sha256:in", 0}});
  // A failed action closes its intent and counts as a tool use, but it moves neither the revision
  // nor the proofs, and its reported path "a" is not recorded.
  apply_mission_event(s, records::ConsequentialResultEvent{"c1", "run", false, "sha256:o", {"a"}});
  EXPECT_TRUE(s.pending_actions.empty());
  EXPECT_EQ(s.budget.tools_used, 1u);
  EXPECT_EQ(s.workspace.revision, 0u);
  EXPECT_TRUE(s.workspace.changed_paths.empty());
  EXPECT_EQ(s.verification.final_verdict, VerificationVerdict::verified);

  // Still revision 0, because the failed result did not advance the workspace; an intent at any
  // other revision is refused.
  apply_mission_event(s, records::ConsequentialIntentEvent{{"c2", "edit_file", "sha256:in", 0}});
  apply_mission_event(
      s, records::ConsequentialResultEvent{"c2", "edit_file", true, "sha256:o", {"b", "a", "b"}});
  EXPECT_EQ(s.budget.tools_used, 2u);
  EXPECT_EQ(s.workspace.revision, 1u);
  // The event lists b, a, b; the set keeps each path once.
  EXPECT_EQ(s.workspace.changed_paths, (records::TextSet{"a", "b"}));
  // The proof bound to the old revision goes; the one bound to the new stays.
  EXPECT_EQ(s.verification.required_checks.at("vurori").status, CheckStatus::invalidated);
  EXPECT_EQ(s.verification.required_checks.at("ahead").status, CheckStatus::passed);
  // The verdict falls although one passed proof remains.
  EXPECT_EQ(s.verification.final_verdict, VerificationVerdict::unverified);

  // Counters are held at the largest value.
  s.budget.tools_used = UINT64_MAX;
  s.workspace.revision = UINT64_MAX;
  // The intent has to name the current workspace revision, which is now the largest value.
  apply_mission_event(s, records::ConsequentialIntentEvent{{"c3", "run", "h", UINT64_MAX}});
  apply_mission_event(s, records::ConsequentialResultEvent{"c3", "run", true, "h", {}});
  EXPECT_EQ(s.budget.tools_used, UINT64_MAX);
  EXPECT_EQ(s.workspace.revision, UINT64_MAX);
}

TEST(RuleBook, BookkeepingEvents) {
  MissionState s = initial_state();
  apply_mission_event(s, records::CompactedEvent{1, 0, 9, "sha256:m"});
  EXPECT_EQ(s.conversation.compaction_generation, 1u);
  // The end of the range is inclusive: messages 0 to 9 were compacted, so the recent ones start at
  // 10.
  EXPECT_EQ(s.conversation.recent_message_start, 10u);
  // Generation 1 is already taken and the next must be 2, so applying the same event again is
  // refused.
  EXPECT_EQ(apply_text(s, records::CompactedEvent{1, 0, 9, "sha256:m"}),
            "invalid compaction manifest");
  // Adding 1 to this end would wrap to 0 and make every message recent again; the start is held at
  // the largest value instead. A range that begins at 5, before the current start of 10, is
  // accepted.
  apply_mission_event(s, records::CompactedEvent{2, 5, UINT64_MAX, "m"});
  EXPECT_EQ(s.conversation.recent_message_start, UINT64_MAX);

  apply_mission_event(s, records::ApprovalDecisionEvent{"l1", "network", true});
  // Leases are keyed by their id, so the second grant replaces "network" with "write" and does not
  // add to it.
  apply_mission_event(s, records::ApprovalDecisionEvent{"l1", "write", true});
  EXPECT_EQ(s.policy.approval_leases, (records::TextMap{{"l1", "write"}}));
  apply_mission_event(s, records::ApprovalDecisionEvent{"l1", "write", false});
  // Denying a lease that was never granted is accepted and changes nothing, while the denial of l1
  // above removes it.
  apply_mission_event(s, records::ApprovalDecisionEvent{"l2", "x", false});
  EXPECT_TRUE(s.policy.approval_leases.empty());

  apply_mission_event(s, testing::knowledge("k", "first"));
  // The same id again overwrites the earlier record.
  apply_mission_event(s, testing::knowledge("k", "second"));
  EXPECT_EQ(s.knowledge.at("k").content, "second");

  apply_mission_event(s, records::ChildHandoffEvent{{"ch", "sub task", {"src/"}, "done", {}}});
  EXPECT_EQ(s.children.at("ch").status, "done");

  // A failed proof needs no binding; the verdict is taken as given.
  apply_mission_event(s, records::VerifierVerdictEvent{
                             {"v", CheckStatus::failed, std::nullopt, std::nullopt},
                             VerificationVerdict::rejected});
  EXPECT_EQ(s.verification.final_verdict, VerificationVerdict::rejected);

  // This needs the environment that initial_state records; without one the event is refused.
  apply_mission_event(s, records::EnvironmentVerificationEvent{"partial", "sha256:e"});
  EXPECT_EQ(s.environment->verification_status, "partial");
  EXPECT_EQ(s.environment->verification_evidence_hash, "sha256:e");

  apply_mission_event(s, records::CheckpointEvent{"cp-1", true});
  apply_mission_event(s, records::CheckpointEvent{"cp-2", false});
  // Recording cp-1 again as unsafe neither clears nor moves the last safe checkpoint. The snapshot
  // list keeps the order of events and the repeated id.
  apply_mission_event(s, records::CheckpointEvent{"cp-1", false});
  EXPECT_EQ(s.identity.last_safe_checkpoint, "cp-1");
  EXPECT_EQ(s.workspace.snapshots, (records::TextList{"cp-1", "cp-2", "cp-1"}));
  EXPECT_EQ(s.identity.revision, 0u) << "only the journal sets the revision";
}

// ---- Whole-state checks ----

TEST(Validation, ChecksInOrder) {
  struct Case {
    const char* name;
    // Breaks a state that is valid to begin with, so the message points to this change.
    std::function<void(MissionState&)> change;
    // Empty for a state that must pass.
    std::string message;
  };
  const Case cases[] = {
      {"valid", [](MissionState&) {}, ""},
      {"id of 96", [](MissionState& s) { s.identity.mission_id = std::string(96, 'a'); }, ""},
      {"id of 97, before the version",
       [](MissionState& s) {
         // Both the id and the version are wrong, and the id is what gets reported. With the case
         // of 96 above, this also fixes the longest id that passes.
         s.identity.mission_id = std::string(97, 'a');
         s.schema_version = 3;
       },
       "mission id must be 1-96 safe ASCII characters"},
      {"dot in id", [](MissionState& s) { s.identity.mission_id = "a.b"; },
       "mission id must be 1-96 safe ASCII characters"},
      {"version 3", [](MissionState& s) { s.schema_version = 3; },
       "unsupported mission schema version 3"},
      {"blank outcome",
       [](MissionState& s) {
         s.contract.outcome = "  ";
         // An empty history is an error of its own; the expected message shows that the outcome is
         // looked at before it.
         s.contract_history.clear();
       },
       "mission outcome cannot be empty"},
      {"revision 0", [](MissionState& s) { s.contract_revision = 0; },
       "mission contract history is inconsistent"},
      {"no history", [](MissionState& s) { s.contract_history.clear(); },
       "mission contract history is inconsistent"},
      {"history behind", [](MissionState& s) { s.contract_revision = 2; },
       "mission contract history is inconsistent"},
      {"history contract differs",
       [](MissionState& s) { s.contract_history.back().contract.risk = "other"; },
       "mission contract history is inconsistent"},
      {"state too large",
       [](MissionState& s) { s.contract.outcome = std::string(kMissionStateLimit, 'x');
                             // The history receives the same oversized contract, so it stays
                             // consistent and size is the one rule left to break.
                             s.contract_history.back().contract = s.contract; },
       "mission state exceeds its 8388608 byte limit"},
  };
  for (const Case& c : cases) {
    MissionState s = initial_state();
    c.change(s);
    EXPECT_EQ(failure([&] { validate_mission_state(s); }), c.message) << c.name;
  }
}

TEST(Validation, StateLimitIsExact) {
  MissionState s = initial_state();
  std::string compact;
  // Measures the compact form, the one the limit is held against, to learn how many bytes are
  // still free.
  records::serialize_mission_state_compact(s, compact);
  // Grow a text that appears once so the compact form lands on the limit.
  s.identity.created_at += std::string(kMissionStateLimit - compact.size(), 'x');
  // A state of exactly the limit passes; the single byte added next is the first that does not.
  // Each x is one byte and needs no escape, so the arithmetic is exact. The contract's texts would
  // not do for this, as they appear a second time in the history.
  EXPECT_EQ(failure([&] { validate_mission_state(s); }), "");
  s.identity.created_at += "x";
  EXPECT_EQ(failure([&] { validate_mission_state(s); }),
            "mission state exceeds its 8388608 byte limit");
}

TEST(Migration, LiftsVersionOne) {
  MissionState s = initial_state();
  s.schema_version = 1;
  // Revision 0 with an empty history, the shape that the lift turns into revision 1 with one
  // entry.
  s.contract_revision = 0;
  s.contract_history.clear();
  const MissionState m = migrate_mission_state(s);
  EXPECT_EQ(m.schema_version, 2u);
  EXPECT_EQ(m.contract_revision, 1u);
  ASSERT_EQ(m.contract_history.size(), 1u);
  // The contract itself is carried over as it was, and `s` still holds it, since the migrated
  // state is a separate value.
  EXPECT_EQ(m.contract_history[0],
            (records::ContractRevision{1, s.contract, "migrated initial contract"}));

  // A history already there is kept, and then must be consistent.
  MissionState kept = initial_state();
  kept.schema_version = 1;
  // The kept entry speaks of revision 1 while the state says 0. Migration does not reconcile the
  // two, and the result fails validation.
  kept.contract_revision = 0;
  EXPECT_EQ(failure([&] { migrate_mission_state(kept); }),
            "mission contract history is inconsistent");

  MissionState v3 = initial_state();
  // A newer version is refused and not taken as if it were the current one.
  v3.schema_version = 3;
  EXPECT_EQ(failure([&] { migrate_mission_state(v3); }), "unsupported mission schema version 3");
  // A state already at version 2 comes back unchanged, so migrating it again does no harm.
  EXPECT_EQ(migrate_mission_state(initial_state()), initial_state());
}

}  // namespace
}  // namespace vireton::mission
