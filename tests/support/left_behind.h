#pragma once
// What a `run` command leaves behind, for the tests of how a run ends: a
// middle process that this test holds at its exit (as a debugger can, so
// that ending the run cannot end it) and a writer the middle one started in
// a session of its own, which only a walk down the process tree finds; and
// keys in the kernel's keyrings, which outlive every process.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/exit_holder.h"

namespace vireton::testing {

// A Python script that, run in a folder, starts the middle process, which
// starts the writer (it keeps appending to geometry.py), names both in
// "pids" and ends once "go" exists, leaving them behind.
extern const std::string_view kLeftBehindScript;

struct LeftBehind {
  std::filesystem::path folder;
  // As this process sees them, whatever PID namespace the script ran in.
  pid_t middle = -1;
  pid_t writer = -1;
};

// Waits for the script's "pids" in the folder `where` gives (an empty path
// until there is one), holds the middle process with `holder` and returns
// once the writer has written. The script ends once the caller writes "go".
// Fails the test and gives no pids when that does not happen within the
// wait limit.
LeftBehind hold_left_behind(ExitHolder& holder,
                            const std::function<std::filesystem::path()>& where);

// The keys user `uid` may see (as /proc/keys lists them to it) whose
// description holds `marker`, as their lines there; another user's are
// looked at as that user. With `remove` they are invalidated as well, so
// that a test that finds one leaves none behind.
std::vector<std::string> keys_holding(std::string_view marker, uid_t uid, bool remove = false);

}  // namespace vireton::testing
