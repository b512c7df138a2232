/*
 * Rebuilds a mission from its journal, locks it for one executor, and deals with the files that
 * interrupted writes left beside the journal. replay_mission does the reading, and open_mission
 * adds the environment check on top of it. The lock needs a Mission to know its folder, so a
 * caller opens, locks and opens again: another executor may have appended events before the lock
 * was taken. The two functions that change leftovers ask for an ExecutionLock argument as a sign
 * that the caller has done this.
 */
#include "vireton/mission/store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/log.h"
#include "vireton/mission/checkpoint.h"
#include "vireton/mission/environment.h"
#include "vireton/mission/journal_reader.h"
#include "vireton/mission/snapshot.h"
#include "vireton/mission/storage.h"

namespace vireton::mission {
namespace {

// Names of the regular files directly in `dir` (none when it is missing
// or not a folder); links and folders are passed over.
std::vector<std::string> regular_files(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The status is taken without following links, so a link to a folder gives an empty list just as
  // a missing folder does.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) return names;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) throw os_error(ec.value(), fmt::format("listing {}", dir.string()));
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // A separate error code, so that an entry that vanishes while the folder is being listed is
    // passed over and does not end the listing.
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == std::filesystem::file_type::regular) {
      names.push_back(it->path().filename().string());
    }
  }
  // A failed increment also ends the loop, so this test is what tells a broken listing from a
  // complete one.
  if (ec) throw os_error(ec.value(), fmt::format("listing {}", dir.string()));
  return names;
}

// A snapshot or a checkpoint bound past the journal's last line means the
// journal lost lines that were once durable; replaying what is left would
// quietly undo them.
void refuse_cut_short(const Mission& m, const std::vector<std::string>& files,
                      const std::vector<std::string>& snapshots) {
  for (const std::string& name : snapshots) {
    const std::optional<std::uint64_t> at = snapshot_sequence_of(name);
    // With the journal ending at event 7, a snapshot taken at 7 passes and one taken at 9 is
    // refused. Names that yield no sequence are ignored.
    if (at && *at > m.sequence) {
      throw Error::format("snapshot {} was taken at event {}, past its last event {}", name, *at,
                          m.sequence)
          .context("mission journal is cut short");
    }
  }
  for (const UnrecordedCheckpoint& c : unrecorded_checkpoints(m, files)) {
    // Only this kind stops the open; the others are left for the lock's holder to record or
    // remove.
    if (c.kind == UnrecordedCheckpoint::Kind::beyond_journal) {
      throw Error::format("checkpoint {} was written after event {}, past its last event {}",
                          c.path.filename().string(), c.revision, m.sequence)
          .context("mission journal is cut short");
    }
  }
}

}  // namespace

Mission replay_mission(const std::filesystem::path& root, std::string_view id) {
  const std::filesystem::path dir = mission_dir(root, id);
  refuse_symlinked_path(dir);
  // Listed before the journal is read: what a writer had finished by then,
  // the journal read afterwards covers, even while another executor works.
  const std::vector<std::string> files = regular_files(dir);
  const std::vector<std::string> snapshots = regular_files(dir / "snapshots");
  const std::filesystem::path journal = dir / "journal.jsonl";
  // A mission that is not there (or whose journal never became durable)
  // is named with the file that was looked for, over the system's words.
  const std::string opening = fmt::format("opening mission `{}`", id);
  struct stat examined {};
  if (::stat(journal.c_str(), &examined) != 0) {
    throw os_error(errno, fmt::format("examining {}", journal.string())).context(opening);
  }
  UniqueFd fd = open_storage_file(journal, O_RDONLY, opening);
  // One byte over the limit tells a journal that is too long from one
  // exactly at it.
  fs::ReadResult read = fs::read_descriptor(fd.get(), kJournalLimit,
                                            fmt::format("reading {}", journal.string()));
  if (read.truncated) {
    throw Error::format("mission journal exceeds its {} byte limit", kJournalLimit);
  }
  Replay replay = replay_journal(read.content);
  if (!replay.state) throw Error("mission journal has no creation event");

  Mission m;
  m.state = std::move(*replay.state);
  m.dir = dir;
  m.journal_path = journal;
  m.last_hash = std::move(replay.last_hash);
  m.sequence = replay.sequence;
  m.snapshot_interval = kSnapshotInterval;
  m.journal_end = replay.journal_end;
  // Comes after the fields are filled, because both listings are judged against m.sequence, and m
  // itself is handed on to unrecorded_checkpoints.
  refuse_cut_short(m, files, snapshots);
  return m;
}

Mission open_mission(const std::filesystem::path& root, std::string_view id,
                     const EnvironmentCheck& environment_unchanged) {
  Mission m = replay_mission(root, id);
  // Tested before the check below dereferences the record; without one there is nothing to compare
  // the workspace with.
  if (!m.state.environment) {
    throw Error("mission lacks environment evidence and cannot resume; start a revised mission");
  }
  if (!environment_unchanged(root, *m.state.environment)) {
    throw Error(
        "mission environment drifted since it was recorded; start a revised mission after "
        "reviewing instructions and lockfiles");
  }
  return m;
}

Mission open_mission(const std::filesystem::path& root, std::string_view id) {
  // The name called inside the lambda is the free function. In the overload above, the parameter
  // of the same name hides it.
  return open_mission(root, id, [](const std::filesystem::path& r,
                                   const records::EnvironmentRecord& recorded) {
    return environment_unchanged(r, recorded);
  });
}

// The mission must be the one opened after the lock was taken. A Mission read earlier may lack
// events appended since, and checkpoints those events name could then be taken for leftovers and
// deleted.
std::vector<std::filesystem::path> remove_crash_leftovers(const Mission& mission,
                                                          const ExecutionLock&) {
  std::vector<std::filesystem::path> removed;
  const auto remove = [&](const std::filesystem::path& path) {
    // unlink does not follow a link in the last component but does follow links in the folders
    // above it, so the whole path is searched before each removal.
    refuse_symlinked_path(path);
    if (::unlink(path.c_str()) != 0) {
      // A file that is already gone counts as done: it is neither logged nor listed in the result.
      if (errno == ENOENT) return;
      throw os_error(errno, fmt::format("removing {}", path.string()));
    }
    log::info("vireton::mission", fmt::format("removed {}, left by an interrupted write",
                                              path.string()));
    removed.push_back(path);
  };
  const std::filesystem::path snapshots = mission.dir / "snapshots";
  // The flags let each folder be synced once, after its last unlink, and not at all when nothing
  // in it was up for removal.
  bool in_snapshots = false;
  for (const std::string& name : regular_files(snapshots)) {
    if (!is_snapshot_temp_name(name)) continue;
    remove(snapshots / name);
    in_snapshots = true;
  }
  bool in_dir = false;
  for (const UnrecordedCheckpoint& c : unrecorded_checkpoints(mission, regular_files(mission.dir))) {
    // A checkpoint of kind unrecorded_last stays, since record_unrecorded_checkpoint may still add
    // it to the journal.
    if (c.kind != UnrecordedCheckpoint::Kind::incomplete &&
        c.kind != UnrecordedCheckpoint::Kind::orphan) {
      continue;
    }
    remove(c.path);
    in_dir = true;
  }
  if (in_snapshots) sync_dir(snapshots);
  if (in_dir) sync_dir(mission.dir);
  return removed;
}

std::optional<std::string> record_unrecorded_checkpoint(Mission& mission, const ExecutionLock&,
                                                        const Clock& clock) {
  if (!mission.state.pending_actions.empty()) return std::nullopt;
  std::optional<std::filesystem::path> last;
  // The whole list is walked before anything is appended, because a second candidate rules out the
  // first.
  for (const UnrecordedCheckpoint& c : unrecorded_checkpoints(mission, regular_files(mission.dir))) {
    if (c.kind != UnrecordedCheckpoint::Kind::unrecorded_last) continue;
    if (last) {
      log::warn("vireton::mission",
                fmt::format("{} and {} are both bound to the journal's last event; neither is "
                            "recorded",
                            last->filename().string(), c.path.filename().string()));
      return std::nullopt;
    }
    last = c.path;
  }
  if (!last) return std::nullopt;
  // The id is the file name without its extension: a file named x.json would give x.
  std::string id = last->stem().string();
  append_journal_event(mission, records::CheckpointEvent{id, true}, clock);
  log::info("vireton::mission",
            fmt::format("recorded {}, left unrecorded by an interrupted write", last->string()));
  return id;
}

ExecutionLock acquire_execution_lock(const Mission& mission) {
  const std::filesystem::path path = mission.dir / "execution.lock";
  refuse_symlinked_path(path);
  const std::string what = fmt::format("locking {}", path.string());
  // The file is created when missing, and nothing here removes it, so its presence says nothing
  // about a running executor; only the lock on it counts.
  UniqueFd fd = open_storage_file(path, O_RDWR | O_CREAT, what);
  std::optional<fs::FileLock> lock;
  try {
    lock = fs::FileLock::try_lock(path, std::move(fd));
  } catch (...) {
    throw current_error().context("mission already has an active executor");
  }
  // An empty result carries no error of its own, so EWOULDBLOCK is supplied as the cause beneath
  // the same message that a thrown error gets.
  if (!lock) throw os_error(EWOULDBLOCK, what).context("mission already has an active executor");
  return ExecutionLock(std::move(*lock));
}

}  // namespace vireton::mission
