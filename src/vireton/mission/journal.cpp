#include "vireton/mission/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <variant>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/log.h"
#include "vireton/mission/journal_reader.h"
#include "vireton/mission/snapshot.h"
#include "vireton/mission/state_machine.h"
#include "vireton/mission/storage.h"

namespace vireton::mission {
namespace {

std::string appending(const Mission& m) {
  return fmt::format("appending to {}", m.journal_path.string());
}

// Cuts the bytes past the last committed line. They can only be what an
// interrupted append left (a line without its line feed, perhaps cut
// inside a character); a whole event line there was written by someone
// else, and is never destroyed.
void cut_fragment(int fd, const Mission& m, std::uint64_t size) {
  const std::string what = appending(m);
  const std::uint64_t extra = size - m.journal_end;
  if (extra > kJournalLimit) {
    throw Error("mission journal holds lines this mission did not write; open it again")
        .context(what);
  }
  std::string tail(extra, '\0');
  std::size_t have = 0;
  while (have < tail.size()) {
    const ssize_t got = ::pread(fd, tail.data() + have, tail.size() - have,
                                static_cast<off_t>(m.journal_end + have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw os_error(errno, what);
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  tail.resize(have);
  if (holds_event_line(tail)) {
    throw Error("mission journal holds lines this mission did not write; open it again")
        .context(what);
  }
  if (::ftruncate(fd, static_cast<off_t>(m.journal_end)) != 0) throw os_error(errno, what);
  if (::fsync(fd) != 0) throw os_error(errno, what);
}

// Whether the last committed line ended without its line feed (a journal
// whose final line was accepted as it stood).
bool needs_line_feed(int fd, const Mission& m) {
  if (m.journal_end == 0) return false;
  char last = '\n';
  for (;;) {
    const ssize_t got = ::pread(fd, &last, 1, static_cast<off_t>(m.journal_end - 1));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw os_error(errno, appending(m));
    return got == 1 && last != '\n';
  }
}

// Writes `line` and its line feed in one write at the end of the journal
// and syncs it. Returns the bytes added. On failure the journal is cut
// back to its committed end and the error is thrown.
std::uint64_t write_line(Mission& m, std::string_view line, bool creation) {
  const std::string what = appending(m);
  const int flags = O_RDWR | O_APPEND | (creation ? O_CREAT | O_EXCL : 0);
  UniqueFd fd = open_storage_file(m.journal_path, flags, what);
  try {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw os_error(errno, what);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < m.journal_end) {
      throw Error::format("mission journal is shorter than its committed history ({} of {} bytes)",
                          size, m.journal_end)
          .context(what);
    }
    if (size > m.journal_end) cut_fragment(fd.get(), m, size);

    std::string record;
    record.reserve(line.size() + 2);
    if (needs_line_feed(fd.get(), m)) record.push_back('\n');
    record.append(line);
    record.push_back('\n');
    if (record.size() > kJournalLimit || m.journal_end > kJournalLimit - record.size()) {
      throw Error::format("mission journal would exceed its {} byte limit", kJournalLimit);
    }
    try {
      write_all(fd.get(), record, what);
      if (::fsync(fd.get()) != 0) throw os_error(errno, what);
      // The new file's name must be durable before any event refers to it.
      if (creation) sync_dir(m.dir);
    } catch (...) {
      if (::ftruncate(fd.get(), static_cast<off_t>(m.journal_end)) == 0) ::fsync(fd.get());
      throw;
    }
    return record.size();
  } catch (...) {
    // A journal this append created holds nothing committed.
    if (creation) ::unlink(m.journal_path.c_str());
    throw;
  }
}

}  // namespace

Mission Mission::begin(std::filesystem::path dir, records::MissionState initial) {
  Mission m;
  m.state = std::move(initial);
  m.journal_path = dir / "journal.jsonl";
  m.dir = std::move(dir);
  return m;
}

void append_journal_event(Mission& m, records::MissionEvent event, const Clock& clock) {
  const bool creation = std::holds_alternative<records::CreatedEvent>(event);
  if (creation) {
    if (m.sequence != 0) throw Error("creation can only be the first mission event");
    const records::MissionState& carried = std::get<records::CreatedEvent>(event).state;
    validate_mission_state(carried);
    if (carried != m.state) throw Error("creation event does not match the mission state");
  } else {
    check_mission_event(m.state, event);
  }

  const std::uint64_t sequence = saturating_add(m.sequence, 1);
  records::Envelope envelope{sequence, utc_time_text(clock.now()), m.last_hash, {},
                             std::move(event)};
  envelope.hash = sha256_tag(records::write_journal_hash_input(
      sequence, envelope.at, envelope.previous_hash, envelope.event));
  const std::string line = records::write_journal_line(envelope);
  if (line.size() > kJournalLineLimit) {
    throw Error::format("mission event exceeds its {} byte limit", kJournalLineLimit);
  }
  refuse_symlinked_path(m.journal_path);
  const std::uint64_t added = write_line(m, line, creation);

  // Durable: the mission takes the new state.
  if (!creation) commit_mission_event(m.state, std::move(envelope.event));
  m.state.identity.revision = sequence;
  m.sequence = sequence;
  m.last_hash = std::move(envelope.hash);
  m.journal_end += added;

  if (m.snapshot_interval != 0 && sequence % m.snapshot_interval == 0) {
    try {
      write_mission_snapshot(m);
    } catch (...) {
      log::warn("vireton::mission", "mission snapshot {} not written: {}", sequence,
                current_error().alternate());
    }
  }
}

std::string verify_journal_hash(std::uint64_t sequence, std::string_view at,
                                std::string_view previous_hash, const records::MissionEvent& event,
                                std::string_view stored_hash) {
  const std::string input = records::write_journal_hash_input(sequence, at, previous_hash, event);
  const std::size_t colon = stored_hash.find(':');
  const std::string_view name =
      colon == std::string_view::npos ? std::string_view() : stored_hash.substr(0, colon);
  if (colon != std::string_view::npos && name == "sha256") return sha256_tag(input);
  if (colon != std::string_view::npos && name == "sha1") return sha1_tag(input);
  throw Error("mission journal uses an unsupported hash algorithm");
}

}  // namespace vireton::mission
