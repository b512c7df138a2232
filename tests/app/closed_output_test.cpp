// The built program writing into a pipe whose reader has gone, as
// `vireton index | head -1` and `… 2>&1 | head -1` leave it once head has
// what it wants: it ends quietly with the status a shell gives a program
// the closed pipe ended, and never aborts. The reader is gone before the
// program starts, so every write meets it closed, whatever the timing.

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "vireton/base/process.h"

namespace vireton::app {
namespace {

struct Ended {
  int status = -1;  // the exit status, or -1 when a signal ended it
  int signal = 0;
  std::string err;  // standard error, when it was not the closed pipe
};

// Runs the program with standard output into a pipe nobody reads, and
// standard error into the same pipe or into one that is read here.
Ended run_into_closed_pipe(const std::vector<std::string>& args, bool errors_too) {
  process::Command command;
  command.program = ::vireton::testing::driver_path("app", "closed_pipe_driver");
  command.args = {errors_too ? "both" : "out", ::vireton::testing::binary_path()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = process::current_environment();
  command.timeout = std::chrono::milliseconds(120'000);
  const process::Outcome outcome = process::run(command);
  EXPECT_FALSE(outcome.timed_out);
  Ended ended;
  ended.status = outcome.exit_code.value_or(-1);
  ended.signal = outcome.signal.value_or(0);
  ended.err = outcome.err;
  return ended;
}

TEST(ClosedOutput, APipeWhoseReaderLeftEndsTheProgramQuietly) {
  ::vireton::testing::TempDir workspace;
  workspace.write("calc.py", "def add(a, b):\n    return a + b\n");
  for (const bool errors_too : {true, false}) {
    SCOPED_TRACE(errors_too ? "standard error into the same pipe" : "standard output alone");
    const Ended ended =
        run_into_closed_pipe({"--workspace", workspace.path().string(), "index", "--full"},
                             errors_too);
    EXPECT_EQ(ended.signal, 0) << "ended by signal " << ended.signal;
    EXPECT_EQ(ended.status, 128 + SIGPIPE);
    EXPECT_EQ(ended.err, "");
  }
}

}  // namespace
}  // namespace vireton::app
