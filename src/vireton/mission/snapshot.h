#pragma once
// Mission snapshots: every 32nd journal event leaves
// "snapshots/<sequence as 20 digits>.json", an indented file holding the
// whole state with the journal hash at that point and the SHA-256 of the
// state's compact form. Snapshots are written, never read back by the
// system: resuming always replays the journal.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vireton/records/mission_state.h"

namespace vireton::mission {

struct Mission;

struct MissionSnapshot {
  std::uint32_t schema_version = 2;
  std::uint64_t sequence = 0;
  std::string journal_hash;
  std::string state_hash;
  records::MissionState state;
};

// "00000000000000000032.json" for sequence 32.
std::string snapshot_file_name(std::uint64_t sequence);
// The sequence a name of that form stands for; none for any other name.
std::optional<std::uint64_t> snapshot_sequence_of(std::string_view name);
// Whether `name` has the form of the writer's temporary name,
// ".<20 digits>.tmp".
bool is_snapshot_temp_name(std::string_view name);

// The file text: the five members indented by two spaces, no final line
// feed.
std::string render_mission_snapshot(const MissionSnapshot& snapshot);

// Writes the snapshot of the mission's current state through a temporary
// ".<20 digits>.tmp" file created exclusively, synced and renamed; returns
// the final path. An existing snapshot is left as it is.
std::filesystem::path write_mission_snapshot(const Mission& mission);

}  // namespace vireton::mission
