#include "support/other_user.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace vireton::testing {

namespace {

// Whether every folder from the root down to `folder` lets others pass.
bool others_pass_through(const std::filesystem::path& folder) {
  std::filesystem::path at;
  for (const std::filesystem::path& part : folder) {
    at /= part;
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

// The copies of this process, in one folder that others may pass through
// but not list.
struct Copies {
  std::mutex mutex;
  std::unique_ptr<TempDir> folder;
  std::map<std::string, std::string> made;
};

Copies& copies() {
  static Copies held;
  return held;
}

}  // namespace

process::Command run_as(process::Command command, uid_t uid) {
  std::vector<std::string> args = {fmt::format("--reuid={}", uid), fmt::format("--regid={}", uid),
                                   "--clear-groups", "--inh-caps=-all", "--ambient-caps=-all",
                                   "/bin/sh", "-c", "exec \"$0\" \"$@\"", command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  command.program = "/usr/bin/setpriv";
  command.args = std::move(args);
  if (command.cwd.empty()) command.cwd = "/";
  return command;
}

void hand_over(const std::filesystem::path& folder, uid_t uid) {
  if (::lchown(folder.c_str(), uid, uid) != 0) ADD_FAILURE() << "handing over " << folder;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (::lchown(entry.path().c_str(), uid, uid) != 0) {
      ADD_FAILURE() << "handing over " << entry.path();
    }
  }
}

std::string reachable_copy(const std::string& path) {
  Copies& held = copies();
  const std::lock_guard lock(held.mutex);
  if (const auto found = held.made.find(path); found != held.made.end()) return found->second;
  if (!held.folder) {
    held.folder = std::make_unique<TempDir>();
    std::filesystem::permissions(held.folder->path(), std::filesystem::perms(0711));
  }
  if (!others_pass_through(held.folder->path())) {
    ADD_FAILURE() << "other users cannot reach " << held.folder->path()
                  << ": point TMPDIR at a folder they can pass through";
    return path;
  }
  // A folder of its own per program, so that copies keep their names.
  const std::filesystem::path own = held.folder->path() / std::to_string(held.made.size());
  std::filesystem::create_directory(own);
  std::filesystem::permissions(own, std::filesystem::perms(0711));
  const std::filesystem::path copy = own / std::filesystem::path(path).filename();
  // A link where the program is already every user's to run: a build's
  // programs are tens of megabytes, written again by every test process
  // that runs one as another user otherwise.
  struct stat st {};
  const bool others_run = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                          (st.st_mode & (S_IROTH | S_IXOTH)) == (S_IROTH | S_IXOTH);
  std::error_code linked;
  if (others_run) std::filesystem::create_hard_link(path, copy, linked);
  if (!others_run || linked) {
    std::filesystem::copy_file(path, copy);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
  }
  return held.made.emplace(path, copy.string()).first->second;
}

PrivateCopy::PrivateCopy(const std::string& program) {
  std::filesystem::permissions(folder.path(), std::filesystem::perms(0700));
  const std::filesystem::path copy = folder.path() / std::filesystem::path(program).filename();
  std::filesystem::copy_file(program, copy);
  path = copy.string();
}

}  // namespace vireton::testing
