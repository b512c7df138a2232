#pragma once
// The values behind the golden files in tests/records/golden (written by
// make_golden.py from the same values spelled out in Python).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vireton/records/environment_record.h"
#include "vireton/records/journal.h"
#include "vireton/records/mission_state.h"

namespace vireton::records::testing {

EnvironmentRecord golden_environment();
// Every member populated, with escapes, byte-ordered keys and u64 extremes.
MissionState golden_state();
// A state as a mission begins it (no environment, empty collections).
MissionState new_mission_state();
// The fourteen events of journal.jsonl, one per kind in kind order, with
// the "at" text of each line.
std::vector<std::pair<std::string, MissionEvent>> golden_events();

// The bytes of tests/records/golden/<name>.
std::string read_golden(std::string_view name);

}  // namespace vireton::records::testing
