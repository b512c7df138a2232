#pragma once
// Temporary folders the program makes for its own use and removes however
// their scope ends. Folders like these are often lent to programs that the
// program does not trust (a run's scratch space), so removal goes through
// folder descriptors and never follows a link: a link planted inside cannot
// turn the clean-up against anything outside the folder.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/env.h"
#include "vireton/base/fd.h"

namespace vireton::fs {

// Removes the entry `name` (one path component) of the folder open as
// `dir_fd` (O_PATH will do), and when it is a folder everything beneath it,
// without following a link anywhere: a link is removed as a link. An entry
// already gone is no failure; the first other failure is thrown as an
// OsError under "removing {what}/{the entry's path beneath it}", after the
// rest was still attempted.
void remove_tree_at(int dir_fd, const std::string& name, const std::string& what);

// remove_tree_at of the last component of `path`, beneath its parent
// (opened through the parent's path as given).
void remove_tree(const std::filesystem::path& path);

// The folders a temporary folder may go in, in the order Python's tempfile
// tries them: TMPDIR, TEMP and TMP when set and not empty (a relative one
// taken from the current folder), then /tmp, /var/tmp and /usr/tmp, then the
// current folder.
std::vector<std::filesystem::path> temp_dir_candidates(const EnvLookup& env);

// A folder "{prefix}-XXXXXX" that only this user can enter (0700), new to
// this process, removed with everything in it when the owner is destroyed.
class TempDir {
 public:
  // Beneath `parent`; fails with "creating a private folder in {parent}".
  static TempDir create_in(const std::filesystem::path& parent, std::string_view prefix);
  // Beneath the first candidate (temp_dir_candidates) where a folder can
  // be made, as tempfile falls back past a folder it cannot use; when none
  // can, the failure names the first candidate.
  static TempDir create(const EnvLookup& env, std::string_view prefix);

  TempDir() = default;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Removes quietly: a destructor cannot report.
  ~TempDir();

  // Empty once removed or moved from.
  const std::filesystem::path& path() const { return path_; }
  // The folder itself (opened for reading), opened when it was made:
  // operations through it reach this folder even if its path is later
  // repointed.
  int fd() const { return fd_.get(); }
  explicit operator bool() const { return fd_.valid(); }

  // Removes it now, reporting what could not be removed.
  void remove();

 private:
  TempDir(std::filesystem::path path, UniqueFd parent, std::string name, UniqueFd fd)
      : path_(std::move(path)), parent_(std::move(parent)), name_(std::move(name)),
        fd_(std::move(fd)) {}

  std::filesystem::path path_;
  UniqueFd parent_;  // where it was made, so removal never walks the path again
  std::string name_;
  UniqueFd fd_;
};

}  // namespace vireton::fs
