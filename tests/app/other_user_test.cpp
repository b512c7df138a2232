// What another user is handed in the tests that run something as one: a
// program of the build as a copy it can reach, and no capability, so that
// it sees only what it could see on its own. The build here lies where
// only root may enter, as a clone in root's home holds it.

#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/other_user.h"
#include "vireton/base/process.h"

namespace vireton::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Debian assigns the ids just below nobody's (65534) to no one; the eval
// tests take the ten below it.
constexpr uid_t kStranger = 65534 - 11;

process::Outcome run_as_stranger(const std::string& program, std::vector<std::string> args) {
  process::Command command;
  command.program = program;
  command.args = std::move(args);
  command.env = {{"PATH", "/usr/bin:/bin"}};
  command.timeout = std::chrono::seconds(60);
  return process::run(::vireton::testing::run_as(std::move(command), kStranger));
}

TEST(OtherUser, IsHandedOnlyWhatItCanReachAndNoCapability) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user takes root";
  const ::vireton::testing::PrivateCopy program(::vireton::testing::binary_path());

  const process::Outcome refused = run_as_stranger(program.path, {"--version"});
  EXPECT_EQ(refused.exit_code, 126) << refused.out << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("Permission denied"));

  const process::Outcome started =
      run_as_stranger(::vireton::testing::reachable_copy(program.path), {"--version"});
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_THAT(started.out, StartsWith("vireton "));

  const process::Outcome seen = run_as_stranger(
      "/bin/sh", {"-c", "id -u; id -G; grep -E '^Cap(Prm|Eff|Amb)' /proc/self/status; pwd"});
  EXPECT_EQ(seen.exit_code, 0) << seen.err;
  EXPECT_EQ(seen.out, std::to_string(kStranger) + "\n" + std::to_string(kStranger) +
                          "\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n"
                          "CapAmb:\t0000000000000000\n/\n");
}

}  // namespace
}  // namespace vireton::app
