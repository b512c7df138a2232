#pragma once
// Temporary folders that say which process owns them, so that what a
// killed process left can be told from what a live one uses, and swept.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vireton/base/env.h"
#include "vireton/base/fs.h"
#include "vireton/base/temp_dir.h"

namespace vireton::fs {

// The file in each OwnedTempDir that names its owner (owner_mark), held
// locked by the owner while it lives.
inline constexpr std::string_view kOwnerMarkFile = "owner";

// What kOwnerMarkFile holds for the process `pid`: its pid, its start time
// and the boot it started in, so that a pid used again later is not taken
// for the owner. Nothing when the process cannot be read in /proc.
std::optional<std::string> owner_mark(pid_t pid);

// A new folder "{prefix}{pid}-XXXXXX" that only this user can enter, in
// this program's temporary folder: the first of temp_dir_candidates(env)
// where a folder can be made. It carries this process's mark, locked while
// it lives, and is removed with everything in it when destroyed. One that
// a killed process left is removed by sweep_owned_temp_dirs.
class OwnedTempDir {
 public:
  // Fails as TempDir::create does, or with the mark's path and reason.
  OwnedTempDir(const EnvLookup& env, std::string_view prefix);
  OwnedTempDir(const OwnedTempDir&) = delete;
  OwnedTempDir& operator=(const OwnedTempDir&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  // The folder, opened when it was made.
  int fd() const { return dir_.fd(); }

 private:
  // Declared first so that it is let go only once the folder is gone.
  std::optional<FileLock> mark_;
  TempDir dir_;
};

// Removes the OwnedTempDir folders in `base` whose names begin with
// `prefix` and whose mark names a process that is gone and that nobody
// holds locked: what a killed process left. A folder without a mark is not
// one of them and stays, and so does one of another user. Failures are
// passed over.
void sweep_owned_temp_dirs(const std::filesystem::path& base, std::string_view prefix);

}  // namespace vireton::fs
