// A child on this process's own standard streams: what it writes lands where
// this process's output goes, in the folder given, and its end is reported.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vireton/base/error.h"
#include "vireton/base/process.h"

namespace vireton::process {
namespace {

using namespace vireton::testing;

// The environment holds just PATH and MARK, so a script that prints MARK shows that the variables
// given here reached it.
Command shell(const std::string& script) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  command.env = {{"PATH", "/usr/bin:/bin"}, {"MARK", "given"}};
  return command;
}

TEST(ProcessAttached, ReportsHowTheProgramEnded) {
  struct Case {
    const char* script;
    std::optional<int> exit_code;
    std::optional<int> signal;
  };
  // $$ is the shell's own pid, so the third script dies by SIGKILL and has a signal but no exit
  // code.
  const Case cases[] = {{"exit 0", 0, std::nullopt},
                        {"exit 3", 3, std::nullopt},
                        {"kill -9 $$", std::nullopt, SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ExitStatus status = run_attached(shell(c.script));
    EXPECT_EQ(status.exit_code, c.exit_code);
    EXPECT_EQ(status.signal, c.signal);
  }
  Command missing;
  missing.program = "/nonexistent/node";
  try {
    (void)run_attached(missing);
    ADD_FAILURE() << "a missing program started";
  } catch (const Error& e) {
    // Only the beginning is compared; the reason after it is left open.
    EXPECT_THAT(e.alternate(), ::testing::StartsWith("spawning /nonexistent/node"));
  }
}

TEST(ProcessAttached, WritesToThisProcesssOwnOutputFromItsFolder) {
  TempDir dir;
  const std::string captured = (dir.path() / "out.txt").string();
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // Text still buffered here would otherwise be written to the file once descriptor 1 points
  // there.
  std::fflush(stdout);
  const int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  // The duplicate on 1 does not inherit O_CLOEXEC from file, so it stays open in the child.
  ASSERT_EQ(::dup2(file, 1), 1);
  Command command = shell("pwd; echo \"$MARK\"");
  command.cwd = dir.path();
  ExitStatus status;
  // If the run throws, descriptor 1 is restored before the exception leaves, or the test's own
  // report would go into the file.
  try {
    status = run_attached(command);
  } catch (...) {
    ::dup2(saved, 1);
    throw;
  }
  ::dup2(saved, 1);
  ::close(saved);
  ::close(file);
  EXPECT_EQ(status.exit_code, 0);
  // The folder is made canonical because pwd, given no PWD variable, prints the path with symbolic
  // links resolved.
  EXPECT_EQ(dir.read("out.txt"), std::filesystem::canonical(dir.path()).string() + "\ngiven\n");
}

}  // namespace
}  // namespace vireton::process
