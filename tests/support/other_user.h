#pragma once
// Running a program as another user, for the tests that need another
// user's view (they run as root). The user gets only what it can reach
// itself: a clone, and so its build folder, may lie where other users
// cannot enter (root's home is 0700 on a fresh Debian machine), so a
// program of the build is handed over as a copy in a folder every user can
// reach. And the user is left no capability before anything is executed:
// setpriv alone still holds root's when it executes the program, which
// then starts even from a folder the user cannot enter.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "vireton/base/process.h"

namespace vireton::testing {

// `command` run as `uid` (and its group `uid`, no other groups) with no
// capability left, the program executed by the user's own shell; from "/"
// unless it names a working folder.
process::Command run_as(process::Command command, uid_t uid);

// Hands `folder` and everything in it to `uid` (and its group `uid`), for
// a run as that user that writes there. Fails the test where it cannot.
void hand_over(const std::filesystem::path& folder, uid_t uid);

// A copy of the program at `path` (keeping its name) that every user can
// reach and run, or a link to it where every user may already run it: one
// per program and test process, removed when the process ends. Fails the test, and gives `path`, when the temporary
// folder is one other users cannot pass through.
std::string reachable_copy(const std::string& path);

// A copy of the program at `path` in a folder that only this user can
// enter, as a clone in root's home holds its build; removed with it.
struct PrivateCopy {
  explicit PrivateCopy(const std::string& path);
  TempDir folder;
  std::string path;
};

}  // namespace vireton::testing
