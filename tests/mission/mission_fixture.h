#pragma once
// Missions for the store tests: a valid initial state, a mission created
// on disk under a temporary workspace, and small event builders.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/failure.h"
#include "support/temp_dir.h"
#include "vireton/mission/journal.h"
#include "vireton/records/journal.h"
#include "vireton/records/mission_state.h"

namespace vireton::mission::testing {

// With the fixture, what its tests use beside it (`using namespace testing`).
using records::MissionPhase;
using vireton::testing::failure;
using vireton::testing::TempDir;

// A state as a mission begins it: phase intake, contract revision 1 with
// its history entry, an environment recorded.
records::MissionState initial_state(std::string id = "m-1");

// Creates the mission folder under `root` and appends the creation event.
Mission create_mission(const std::filesystem::path& root, std::string id = "m-1");
Mission create_mission(const std::filesystem::path& root, records::MissionState initial);

records::TransitionEvent move(records::MissionPhase from, records::MissionPhase to,
                              std::string cause = "because");
// A knowledge record whose content is `content` (handy to size a line).
records::KnowledgeRecordedEvent knowledge(std::string id, std::string content);

// The journal's bytes.
std::string journal_bytes(const Mission& m);
// The journal's lines without their line feeds.
std::vector<std::string> journal_lines(const Mission& m);

// Replays `m`'s journal from its workspace (the directory three levels up).
Mission reopen(const Mission& m);

}  // namespace vireton::mission::testing
