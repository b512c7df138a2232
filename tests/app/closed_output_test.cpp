// The built program writing into a pipe whose reader has gone, as
// `vireton index | head -1` and `… 2>&1 | head -1` leave it once head has
// what it wants: it ends quietly with the status a shell gives a program
// the closed pipe ended, and never aborts. The reader is gone before the
// program starts, so every write meets it closed, whatever the timing.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/temp_dir.h"

extern char** environ;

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
  int closed[2];
  int err_pipe[2];
  if (::pipe2(closed, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return {};
  }
  ::close(closed[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, closed[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors_too ? closed[1] : err_pipe[1], STDERR_FILENO);
  std::vector<std::string> words = {::vireton::testing::binary_path()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(closed[1]);
  ::close(err_pipe[1]);
  Ended ended;
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn: " << spawned;
    ::close(err_pipe[0]);
    return ended;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(err_pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ended.err.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) ended.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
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
