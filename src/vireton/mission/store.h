#pragma once
// Opening a mission begun in an earlier run, and the execution lock that
// keeps a second executor out of a mission.
//
//   Mission first = open_mission(root, id);
//   ExecutionLock lock = acquire_execution_lock(first);
//   Mission mission = open_mission(root, id);  // after the lock
//
// Opening reads files only: it creates, changes and locks nothing, and a
// fragment at the journal's end stays until the next append cuts it. What
// interrupted writers left beside the journal is recorded
// (record_unrecorded_checkpoint) or removed (remove_crash_leftovers) by
// the holder of the lock.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/fs.h"
#include "vireton/base/time.h"
#include "vireton/mission/journal.h"
#include "vireton/records/environment_record.h"

namespace vireton::mission {

// Whether a fresh probe of the workspace at `root` still matches the
// environment the mission recorded; its errors pass through.
using EnvironmentCheck = std::function<bool(const std::filesystem::path& root,
                                            const records::EnvironmentRecord& recorded)>;

// Reads and replays the journal of mission `id` under `root` into a
// Mission, without looking at the environment. A snapshot or a checkpoint
// bound past the journal's last line fails the open with "mission journal
// is cut short": the journal lost lines it once held.
Mission replay_mission(const std::filesystem::path& root, std::string_view id);

// replay_mission, then refuses a mission that recorded no environment or
// whose workspace environment has drifted since.
Mission open_mission(const std::filesystem::path& root, std::string_view id,
                     const EnvironmentCheck& environment_unchanged);

// open_mission with a fresh probe of the workspace as the drift check.
Mission open_mission(const std::filesystem::path& root, std::string_view id);

// The mission's "execution.lock", held exclusively for as long as this
// lives. The descriptor is close-on-exec, so no child process keeps the
// lock after this process is gone.
class ExecutionLock {
 public:
  const std::filesystem::path& path() const { return lock_.path(); }

 private:
  friend ExecutionLock acquire_execution_lock(const Mission& mission);

  explicit ExecutionLock(fs::FileLock lock) : lock_(std::move(lock)) {}
  fs::FileLock lock_;
};

// Never waits: a lock held by any other holder, in this process or
// another, fails with "mission already has an active executor" caused by
// the system's error.
ExecutionLock acquire_execution_lock(const Mission& mission);

// Removes what this mission's own writers leave when they are stopped
// midway: the snapshot writer's ".<20 digits>.tmp" files, and checkpoint
// files the journal never recorded that are either cut short (their bytes
// are not those their name was made from) or bound before its last line.
// Nothing the journal names, nothing bound to its last line or past it
// and nothing of another form is touched. Only the lock's holder may do
// this: another executor's writes in progress look the same. Returns what
// was removed.
std::vector<std::filesystem::path> remove_crash_leftovers(const Mission& mission,
                                                          const ExecutionLock& lock);

// A run stopped before or while appending a checkpoint's event (the
// event torn or never written) leaves the checkpoint whole, synced and
// bound to the journal's last line. This appends the safe "checkpoint"
// event it was written for, so that the mission resumes from it, and
// returns its id. Nothing is appended when there is no such checkpoint,
// when there are several (which came last cannot be told) or while an
// action is pending. Only the lock's holder may do this.
std::optional<std::string> record_unrecorded_checkpoint(Mission& mission,
                                                        const ExecutionLock& lock,
                                                        const Clock& clock = real_clock());

}  // namespace vireton::mission
