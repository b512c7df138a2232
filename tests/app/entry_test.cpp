/*
 * Calls program_main inside the test process and checks its exit status and what it wrote to the
 * two output streams. run_main turns a list of words into an argv and captures both streams around
 * the call. The ProgramRooms argument carries the front ends as callbacks, so the tests can leave
 * them empty or plug in recorders to see where a subcommand is sent.
 */
#include "vireton/app/entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vireton/app/cli.h"
#include "vireton/app/config.h"

namespace vireton::app {
namespace {

struct MainResult {
  int status;
  std::string out;
  std::string err;
};

// The argv entries point into the strings held by words, so words must be complete before the
// first pointer is taken; a later push_back could move the strings and leave the pointers
// dangling. The closing null is not counted in argc, which comes from words.size().
MainResult run_main(const std::vector<std::string>& given, const ProgramRooms& rooms = {}) {
  std::vector<std::string> words = {"vireton"};
  for (const std::string& w : given) words.push_back(w);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = program_main(static_cast<int>(words.size()), argv.data(), rooms);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {status, out, err};
}

// With the default rooms no front end is set, so a valid subcommand ends with status 1 and a
// message on standard error.
TEST(ProgramMain, SubcommandsNotYetBuiltFailAsRuntimeErrors) {
  const std::vector<std::vector<std::string>> starts = {
      {"field"}, {"repl"}, {"eval"}, {"acp"}, {"serve"}};
  for (const auto& words : starts) {
    SCOPED_TRACE(words.front());
    const MainResult run = run_main(words);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: the `" + words.front() +
                           "` subcommand is not available in this build\n");
  }
}

TEST(ProgramMain, HandsEachSubcommandToItsFrontEnd) {
  std::vector<std::string> called;
  // Makes a front end that records its command and workspace and returns a status of its own. The
  // recorder holds called by reference, so called must outlive the rooms.
  const auto front_end = [&called](int status) {
    return [&called, status](const FrontEndContext& context) {
      called.push_back(std::string(command_name(context.cli.command)) + " " +
                       context.config.workspace.string());
      return status;
    };
  };
  const ProgramRooms rooms{.providers = {},
                           .mcp = {},
                           .acp = front_end(3),
                           .serve = front_end(4),
                           .repl = front_end(5),
                           .field = front_end(6),
                           .eval = front_end(7),
                           .memory = {}};
  // The statuses all differ, so a subcommand wired to the wrong front end shows up: eval must give
  // 7, not field's 6.
  const std::vector<std::pair<std::string, int>> cases = {
      {"acp", 3}, {"serve", 4}, {"repl", 5}, {"field", 6}, {"eval", 7}};
  for (const auto& [word, status] : cases) {
    SCOPED_TRACE(word);
    called.clear();
    const MainResult run = run_main({"-w", "/tmp", word}, rooms);
    EXPECT_EQ(run.status, status);
    ASSERT_EQ(called.size(), 1U);
    EXPECT_TRUE(called.front().starts_with(word + " ")) << called.front();
  }
}

TEST(ProgramMain, PrintsWhatTheCommandLineEndsWith) {
  const MainResult version = run_main({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vireton 0.1.0\n");
  EXPECT_EQ(version.err, "");

  // A usage error exits with 2, which keeps it apart from the runtime errors that exit with 1.
  const MainResult usage = run_main({"chat"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_TRUE(usage.err.starts_with("error: the following required arguments were not provided"))
      << usage.err;
}

}  // namespace
}  // namespace vireton::app
