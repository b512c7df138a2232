#pragma once
// Replaying a journal's bytes: every line parsed, checked against the hash
// chain and applied with the rule book. A last line without its line feed
// that does not parse (an append cut short, perhaps inside a character) is
// left out, as if the file ended before it; any other line that does not
// read, the last one included when its line feed was written, is damage
// and an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vireton/records/mission_state.h"

namespace vireton::mission {

struct Replay {
  std::optional<records::MissionState> state;  // none without a creation line
  std::uint64_t sequence = 0;
  std::string last_hash;
  // The "previous_hash" of that last line ("" before any line).
  std::string previous_hash;
  // Bytes up to the end of the last whole line (blank lines included), or
  // to the end of an accepted last line that has no line feed.
  std::uint64_t journal_end = 0;
};

// Throws the first fault: "mission journal contains malformed history",
// "mission journal sequence/hash chain is invalid", "mission journal event
// hash is invalid", "mission journal uses an unsupported hash algorithm",
// "mission journal contains a second creation event", "mission journal
// does not begin with creation", or the rule book's refusal.
// `identity.revision` follows each line's sequence, so a replayed state
// equals the one the appends left.
Replay replay_journal(std::string_view bytes);

// Whether `bytes` hold a line that parses as a journal line.
bool holds_event_line(std::string_view bytes);

}  // namespace vireton::mission
