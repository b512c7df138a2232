/*
 * Rebuilds a mission's state from the bytes of its journal in a single forward pass. Each line is
 * parsed, matched against the sequence and hash reached so far, rehashed, put to the rule book and
 * only then applied, so the Replay being built reflects the lines accepted before the current one.
 * The first line that fails ends the replay with an exception, except an unterminated, unreadable
 * last line, which ends it quietly. The same line walk tells the journal writer whether leftover
 * bytes contain a parsable record.
 */
#include "vireton/mission/journal_reader.h"

#include <optional>
#include <utility>
#include <variant>

#include "vireton/base/error.h"
#include "vireton/base/lines.h"
#include "vireton/base/utf8.h"
#include "vireton/mission/journal.h"
#include "vireton/mission/state_machine.h"
#include "vireton/records/journal.h"

namespace vireton::mission {
namespace {

struct Line {
  std::string_view text;  // without its line feed and a carriage return before it
  std::uint64_t next = 0;  // offset just past the line
  bool terminated = false;
  bool last = false;
};

// Calls f(Line) for each line; stops early when f returns false.
template <typename F>
void for_each_line(std::string_view bytes, F&& f) {
  LineCursor cursor(bytes);
  while (const std::optional<std::string_view> text = cursor.next()) {
    const Line line{.text = *text,
                    .next = cursor.offset(),
                    .terminated = cursor.ended(),
                    .last = cursor.offset() >= bytes.size()};
    if (!f(line)) return;
  }
}

[[noreturn]] void fail(const char* message) { throw Error(message); }

}  // namespace

Replay replay_journal(std::string_view bytes) {
  Replay r;
  std::uint64_t number = 0;
  for_each_line(bytes, [&](const Line& line) {
    // Blank lines count too, so the number in an error is the line's place in the file, not its
    // sequence.
    ++number;
    // Only a line without its line feed can be an append cut short; a whole
    // line that does not read is damage.
    const bool torn = line.last && !line.terminated;
    if (!utf8::is_valid(line.text)) {
      // Stopping before journal_end moves leaves the torn bytes past the committed end, where the
      // next append cuts them off.
      if (torn) return false;
      throw Error::format("line {} is not valid UTF-8", number)
          .context("mission journal contains malformed history");
    }
    if (utf8::is_blank(line.text)) {
      if (line.terminated) r.journal_end = line.next;
      return true;
    }
    records::Envelope e;
    try {
      e = records::parse_journal_envelope(line.text);
    } catch (...) {
      if (torn) return false;
      throw current_error().context("mission journal contains malformed history");
    }
    // The first line must carry sequence 1 and an empty previous hash. The UINT64_MAX test is
    // needed because the saturating addition would otherwise accept that number a second time.
    if (e.sequence != saturating_add(r.sequence, 1) || r.sequence == UINT64_MAX ||
        e.previous_hash != r.last_hash) {
      fail("mission journal sequence/hash chain is invalid");
    }
    if (verify_journal_hash(e.sequence, e.at, e.previous_hash, e.event, e.hash) != e.hash) {
      fail("mission journal event hash is invalid");
    }
    if (auto* created = std::get_if<records::CreatedEvent>(&e.event)) {
      if (r.state) fail("mission journal contains a second creation event");
      // Migration waits until the hash is verified, since the hash covers the event as it was
      // stored.
      r.state = migrate_mission_state(std::move(created->state));
    } else {
      if (!r.state) fail("mission journal does not begin with creation");
      check_mission_event(*r.state, e.event);
      commit_mission_event(*r.state, std::move(e.event));
    }
    r.state->identity.revision = e.sequence;
    r.sequence = e.sequence;
    r.previous_hash = std::move(e.previous_hash);
    r.last_hash = std::move(e.hash);
    r.journal_end = line.next;
    return true;
  });
  return r;
}

bool holds_event_line(std::string_view bytes) {
  bool found = false;
  for_each_line(bytes, [&](const Line& line) {
    // Returning true moves on to the next line, so an unreadable fragment cannot hide a whole
    // record after it.
    if (utf8::is_blank(line.text) || !utf8::is_valid(line.text)) return true;
    try {
      records::parse_journal_envelope(line.text);
      found = true;
      return false;
    } catch (...) {
      return true;
    }
  });
  return found;
}

}  // namespace vireton::mission
