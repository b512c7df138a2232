/*
 * Puts a task under a journal: it builds a contract and a starting state from the executor's
 * settings, creates the journal with the creation event, then moves the phase forward and records
 * the plan. The steps up to the creation event work on locals, and the caller's mission and lock
 * slots are assigned only after it, so an earlier failure leaves both as they were. The
 * environment slot and the mission count change before that and keep their new values. Later
 * events go through the two recording functions, which do nothing while no mission is attached.
 */
#include "vireton/mission/begin.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/utf8.h"
#include "vireton/mission/environment.h"
#include "vireton/mission/state_machine.h"
#include "vireton/mission/storage.h"

namespace vireton::mission {
namespace {

using records::MissionPhase;

// The canonical absolute root when the file system gives one, else the
// root as configured; shown as text, so bytes that are not UTF-8 become
// U+FFFD.
std::string workspace_text(const std::filesystem::path& root) {
  std::error_code ec;
  // The error_code overload reports a root that cannot be resolved through `ec` instead of
  // throwing, so the fallback below can use the configured text.
  const std::filesystem::path canonical = std::filesystem::canonical(root, ec);
  return utf8::decode_lossy((ec ? root : canonical).string());
}

records::MissionContract initial_contract(const MissionStart& start, std::string_view task,
                                          const std::string& workspace) {
  records::MissionContract c;
  c.outcome = std::string(task);
  c.scope = {workspace};
  c.exclusions = {"paths outside the workspace"};
  c.constraints = {"consequential actions obey the active approval policy",
                   "tool output is retained by hash, not copied into MissionState"};
  // Only preview lowers the risk; whether a permission asker is installed shows in the execution
  // mode, not here.
  c.risk = start.preview ? "preview_only" : "workspace_mutation";
  c.definition_of_done = {"the requested outcome is implemented",
                          "Vurori verification is current for the final workspace revision",
                          "the operator receives an evidence-backed handoff"};
  return c;
}

records::MissionState initial_state(const MissionStart& start, std::string id,
                                    std::string created_at, records::MissionContract contract,
                                    const std::string& workspace,
                                    const records::EnvironmentRecord& environment) {
  records::MissionState s;
  s.schema_version = records::kMissionSchemaVersion;
  s.identity.mission_id = std::move(id);
  s.identity.revision = 0;
  s.identity.created_at = std::move(created_at);
  // Copied here and moved two lines down, in that order, so revision 1 in the history holds the
  // same contract as the current one.
  s.contract = contract;
  s.contract_revision = 1;
  s.contract_history = {{1, std::move(contract), "initial contract"}};
  // Preview wins over asking: with both flags set the mode is "preview".
  s.policy.execution_mode = start.preview           ? "preview"
                            : start.asks_permission ? "ask"
                                                    : "unattended";
  s.policy.tool_grants = records::TextSet(start.tool_names.begin(), start.tool_names.end());
  s.policy.network_allowed = false;
  s.policy.secret_handles_only = true;
  s.budget.token_limit = start.max_output_tokens;
  s.budget.tool_limit = start.step_ceiling;
  s.budget.retry_limit = 1;
  // The first recorded transition takes its starting phase from this field.
  s.focus.phase = MissionPhase::intake;
  s.workspace.root_identity = workspace;
  s.environment = environment;
  s.verification.final_verdict = records::VerificationVerdict::unverified;
  return s;
}

// lstat does not follow links, so a dangling link counts as existing. A failed query of any kind
// counts as absent.
bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void begin_mission(const MissionStart& start, MissionSlots slots, std::string_view task,
                   std::vector<records::PlanNode> nodes, const Clock& clock) {
  // Assigned only once the probe returns, so a probe that throws leaves the slot empty and the
  // next call probes again.
  if (!slots.environment) slots.environment = probe_environment(start.workspace_root);

  // The count goes up before the id is formed: run id "r7" with a count of 0 gives "r7-1". A
  // failure below does not take the number back, so the next attempt gets a new id.
  slots.missions_begun = saturating_add(slots.missions_begun, 1);
  std::string id = fmt::format("{}-{}", start.run_id, slots.missions_begun);
  const std::string workspace = workspace_text(start.workspace_root);
  records::MissionContract contract = initial_contract(start, task, workspace);
  // Must come before mission_dir, which turns the id into a path.
  check_mission_id(id);
  records::MissionState state =
      initial_state(start, id, utc_time_text(clock.now()), std::move(contract), workspace,
                    *slots.environment);
  validate_mission_state(state);

  const std::filesystem::path dir = mission_dir(start.workspace_root, id);
  // Refused before the folders are made, since creating them would follow a link.
  refuse_symlinked_path(dir);
  ensure_mission_dir(start.workspace_root, id);
  Mission mission = Mission::begin(dir, state);
  if (exists_no_follow(mission.journal_path)) {
    throw Error::format("mission `{}` already exists", id);
  }

  // Locked before the journal exists: a mission someone else holds is left
  // without a journal line, and nothing is attached.
  std::optional<ExecutionLock> lock;
  if (start.checkpoint_policy_identity) lock.emplace(acquire_execution_lock(mission));
  append_journal_event(mission, records::CreatedEvent{std::move(state)}, clock);
  slots.mission = std::move(mission);
  // Also empties the slot when checkpoints are off, so a lock from the previous mission is not
  // kept beside the new one.
  slots.lock = std::move(lock);

  std::optional<Mission>& attached = slots.mission;
  record_phase_transition(attached, MissionPhase::recon, "workspace reconnaissance began", clock);
  record_phase_transition(attached, MissionPhase::contract, "task contract captured", clock);
  record_phase_transition(attached, MissionPhase::baseline, "pre-change baseline required", clock);

  std::optional<std::string> active;
  // The id is copied out before `nodes` is moved into the event; an empty plan has no active node.
  if (!nodes.empty()) active = nodes.front().id;
  record_mission_event(attached,
                       records::PlanRevisedEvent{std::move(nodes), std::move(active),
                                                 "Vazir produced the initial plan"},
                       clock);
}

void record_mission_event(std::optional<Mission>& mission, records::MissionEvent event,
                          const Clock& clock) {
  if (mission) append_journal_event(*mission, std::move(event), clock);
}

void record_phase_transition(std::optional<Mission>& mission, records::MissionPhase phase,
                             std::string cause, const Clock& clock) {
  // The starting phase is read from the live state, so a caller supplies only the target.
  if (!mission || mission->state.focus.phase == phase) return;
  append_journal_event(
      *mission, records::TransitionEvent{mission->state.focus.phase, phase, std::move(cause)},
      clock);
}

}  // namespace vireton::mission
