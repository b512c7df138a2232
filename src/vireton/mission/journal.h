#pragma once
// The mission journal: "journal.jsonl" in the mission directory, one
// compact JSON line per event, each chained to the one before it by the
// SHA-256 of its hash input. Every change to a mission's state goes
// through append_journal_event: the rule book checks the event, the line is
// written and synced, and only then does the Mission take the new state.
//
//   Mission m = Mission::begin(dir, initial_state);
//   append_journal_event(m, records::CreatedEvent{m.state});  // creates the file
//   append_journal_event(m, records::TransitionEvent{intake, recon, "..."});
//
// The journal file is created only by the creation event (O_EXCL) and never
// by a later append, so a deleted journal is an error, not a new chain. A
// fragment left at the end by an interrupted append is cut back to the end
// of the last committed line before the next line is written, and a failed
// append is undone the same way, so a new line never joins a fragment.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vireton/base/time.h"
#include "vireton/records/journal.h"
#include "vireton/records/mission_state.h"

namespace vireton::mission {

inline constexpr std::uint64_t kJournalLineLimit = 1048576;
inline constexpr std::uint64_t kJournalLimit = 67108864;
inline constexpr std::uint64_t kSnapshotInterval = 32;

// An open mission, owned by the one executor that works on it. It holds no
// open file and no lock: the journal is opened for each append.
struct Mission {
  records::MissionState state;  // after the last committed event
  std::filesystem::path dir;
  std::filesystem::path journal_path;  // dir / "journal.jsonl"
  std::string last_hash;               // "" before the first line
  std::uint64_t sequence = 0;          // 0 before the first line
  std::uint64_t snapshot_interval = kSnapshotInterval;
  // Bytes of the journal up to the end of the last committed line (its
  // line feed included when it has one). Whatever lies beyond it at the
  // next append is an interrupted write and is cut away first.
  std::uint64_t journal_end = 0;

  // A mission about to be created: nothing written yet, `state` the
  // initial state that the creation event must carry.
  static Mission begin(std::filesystem::path dir, records::MissionState initial);
};

// Appends `event` (consumed) to the mission's journal. Throws the rule
// book's refusal or the file system's error, leaving the Mission and the
// journal's committed lines as they were. After every 32nd event a
// snapshot is written; a snapshot failure is logged as a warning and does
// not fail the committed event. The "at" time is read from `clock`.
void append_journal_event(Mission& mission, records::MissionEvent event,
                          const Clock& clock = real_clock());

// The hash text recomputed for a stored line with the algorithm its stored
// hash names ("sha256:" or the older "sha1:"); the caller compares. Throws
// "mission journal uses an unsupported hash algorithm" for any other name.
std::string verify_journal_hash(std::uint64_t sequence, std::string_view at,
                                std::string_view previous_hash, const records::MissionEvent& event,
                                std::string_view stored_hash);

}  // namespace vireton::mission
