#pragma once
// Beginning a mission: the step that puts a planned task under a journal.
// It captures the workspace environment once per executor, forms the
// mission id from the executor's trace run id and mission count, builds
// and checks the initial state, creates the journal with the creation
// event, attaches the mission (with its execution lock when conversation
// checkpoints are on), then journals intake -> recon -> contract ->
// baseline and the initial plan.
//
//   MissionStart start{.workspace_root = root, .run_id = tracer.run_id, ...};
//   begin_mission(start, {environment, missions_begun, mission, lock}, task, nodes);
//   record_mission_event(mission, records::TransitionEvent{...});
//
// The executor keeps the four slots; this room fills and replaces them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/time.h"
#include "vireton/mission/journal.h"
#include "vireton/mission/store.h"
#include "vireton/records/environment_record.h"
#include "vireton/records/journal.h"
#include "vireton/records/mission_enums.h"
#include "vireton/records/mission_state.h"

namespace vireton::mission {

// What the executor tells about itself; read only.
struct MissionStart {
  std::filesystem::path workspace_root;  // as configured
  std::string run_id;                    // its trace writer's
  bool preview = false;                  // edits are only staged
  bool asks_permission = false;          // a permission asker is installed
  std::vector<std::string> tool_names;   // every registered tool
  std::uint32_t max_output_tokens = 0;   // per engine request
  std::uint64_t step_ceiling = 0;
  // Present when conversation checkpoints are enabled: the mission is then
  // held under its execution lock.
  std::optional<std::string> checkpoint_policy_identity;
};

// The executor's own members that beginning a mission reads and changes.
struct MissionSlots {
  // Probed by the first mission, then kept and copied into every later one.
  std::optional<records::EnvironmentRecord>& environment;
  // Advanced once per call (held at the largest value); the id's last part.
  std::uint64_t& missions_begun;
  // The attached mission; a new one replaces it, leaving its files alone.
  std::optional<Mission>& mission;
  // The held execution lock; replaced together with the mission.
  std::optional<ExecutionLock>& lock;
};

// Begins the mission for `task` with the plan's `nodes` (the first one
// becomes active). Failures, in the order they can happen:
//  - the probe's error: nothing changed, not even the count;
//  - "mission id must be 1-96 safe ASCII characters", the state's
//    refusal ("mission outcome cannot be empty"), a symbolic link on the
//    mission path, a folder that cannot be made, "mission `{}` already
//    exists": the count advanced, nothing attached;
//  - "mission already has an active executor": the lock is taken before
//    the journal is created, so nothing is journaled or attached and the
//    slots keep the mission and lock they held;
//  - a failed creation append: nothing attached, the new lock released;
//  - a failed phase move or plan append: the mission stays attached (with
//    its lock), its journal holding the events appended so far.
void begin_mission(const MissionStart& start, MissionSlots slots, std::string_view task,
                   std::vector<records::PlanNode> nodes, const Clock& clock = real_clock());

// Appends `event` to the attached mission; without one the event is
// dropped and nothing is written.
void record_mission_event(std::optional<Mission>& mission, records::MissionEvent event,
                          const Clock& clock = real_clock());

// Moves the attached mission to `phase` with `cause` when it stands in
// another phase; otherwise (or without a mission) writes nothing.
void record_phase_transition(std::optional<Mission>& mission, records::MissionPhase phase,
                             std::string cause, const Clock& clock = real_clock());

}  // namespace vireton::mission
