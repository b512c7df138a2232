#pragma once
// The rule book every mission event passes before it is written or
// replayed: which phase may follow which, when an outcome may be decided,
// and the bookkeeping each event kind does to the state.
//
//   check_mission_event(state, event);            // throws Error, state untouched
//   commit_mission_event(state, std::move(event)); // cannot refuse
//   apply_mission_event(state, event);            // both, for callers with a copy
//
// The check never changes the state, so the journal can keep one state and
// change it in place once the line is durable: an append costs time in
// proportion to the event, not to the state. Refusals are vireton::Error
// with one fixed message each.

#include <cstdint>

#include "vireton/records/journal.h"
#include "vireton/records/mission_enums.h"
#include "vireton/records/mission_state.h"

namespace vireton::mission {

// Bytes a state's compact form may take.
inline constexpr std::uint64_t kMissionStateLimit = 8388608;

enum class PhaseGroup : std::uint8_t { ordinary, outcome, interruption };
PhaseGroup phase_group(records::MissionPhase phase);
// accepted, reverted, cancelled, failed: nothing leaves them.
bool is_closed_phase(records::MissionPhase phase);
// The ordinary moves (interruptions aside); verify → handoff is listed,
// its proof condition is checked apart.
bool is_ordinary_move(records::MissionPhase from, records::MissionPhase to);

// Final verdict verified, at least one required check, and every check
// passed and bound to the current workspace revision.
bool proofs_are_current(const records::MissionState& state);

// Refuses the event with the rule book's message, or returns. A creation
// is always refused here: the journal and the replay handle it.
void check_mission_event(const records::MissionState& state, const records::MissionEvent& event);
// Makes the event's changes; call only after check_mission_event accepted
// it against this same state. The event's records are moved into the state.
void commit_mission_event(records::MissionState& state, records::MissionEvent&& event);
// Check, then commit a copy of the event.
void apply_mission_event(records::MissionState& state, const records::MissionEvent& event);

// The invariants of a state that begins a journal: id rule, schema version,
// a non-blank outcome, a consistent contract history, the size limit.
void validate_mission_state(const records::MissionState& state);
// Lifts a schema version 1 state to version 2, then validates it.
records::MissionState migrate_mission_state(records::MissionState state);

// Adds without wrapping: held at the largest value.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace vireton::mission
