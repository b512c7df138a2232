#include "vireton/mission/store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/mission/environment.h"
#include "vireton/mission/journal_reader.h"
#include "vireton/mission/storage.h"

namespace vireton::mission {

Mission replay_mission(const std::filesystem::path& root, std::string_view id) {
  const std::filesystem::path dir = mission_dir(root, id);
  refuse_symlinked_path(dir);
  const std::filesystem::path journal = dir / "journal.jsonl";
  // A mission that does not exist is told by the system's own words; only a
  // journal that is there and cannot be opened is "opening mission".
  struct stat examined {};
  if (::stat(journal.c_str(), &examined) != 0) {
    throw Error(std::make_shared<OsError>(errno));
  }
  const std::string opening = fmt::format("opening mission `{}`", id);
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
  return m;
}

Mission open_mission(const std::filesystem::path& root, std::string_view id,
                     const EnvironmentCheck& environment_unchanged) {
  Mission m = replay_mission(root, id);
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
  return open_mission(root, id, [](const std::filesystem::path& r,
                                   const records::EnvironmentRecord& recorded) {
    return environment_unchanged(r, recorded);
  });
}

ExecutionLock acquire_execution_lock(const Mission& mission) {
  const std::filesystem::path path = mission.dir / "execution.lock";
  refuse_symlinked_path(path);
  const std::string what = fmt::format("locking {}", path.string());
  UniqueFd fd = open_storage_file(path, O_RDWR | O_CREAT, what);
  std::optional<fs::FileLock> lock;
  try {
    lock = fs::FileLock::try_lock(path, std::move(fd));
  } catch (...) {
    throw current_error().context("mission already has an active executor");
  }
  if (!lock) throw os_error(EWOULDBLOCK, what).context("mission already has an active executor");
  return ExecutionLock(std::move(*lock));
}

}  // namespace vireton::mission
