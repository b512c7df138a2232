/*
 * Runs small shell scripts and a real Python as candidates through the runner that
 * sandboxed_interpreter_runner returns, which yields the program's standard output or nullopt. The
 * first two tests call the runner directly, while the last passes it to find_python_interpreter to
 * cover discovery end to end.
 */
#include "vireton/tools/sandbox/interpreter_probe.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vireton::tools {
namespace {

using namespace std::chrono_literals;

TEST(InterpreterProbe, AnswersOnlyForACleanExit) {
  vireton::testing::TempDir dir;
  const auto ok = dir.write("ok.sh", "#!/bin/sh\necho \"$@\"\n");
  // Prints before it exits with 3, so nullopt shows that output is dropped when the status is not
  // zero.
  const auto fails = dir.write("fails.sh", "#!/bin/sh\necho noise\nexit 3\n");
  // With exec, sleep takes over the shell's process, so no child is left behind when that process
  // is stopped.
  const auto hangs = dir.write("hangs.sh", "#!/bin/sh\nexec sleep 30\n");
  for (const auto& p : {ok, fails, hangs}) {
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  // Only the hanging candidate meets the short time-out: on a loaded
  // machine a shell may well take longer than that just to start.
  const repo::InterpreterRunner run = sandboxed_interpreter_runner(30s);
  EXPECT_EQ(run(ok.string(), {"-c", "x"}), "-c x\n");
  EXPECT_EQ(run(fails.string(), {}), std::nullopt);
  EXPECT_EQ(run((dir.path() / "missing").string(), {}), std::nullopt);
  EXPECT_EQ(sandboxed_interpreter_runner(300ms)(hangs.string(), {}), std::nullopt);
}

TEST(InterpreterProbe, CandidateSeesNoSecrets) {
  vireton::testing::TempDir dir;
  // The form ${NAME-unset} falls back only when the variable is absent; one passed on empty would
  // print nothing and fail the test.
  const auto env = dir.write("env.sh", "#!/bin/sh\nprintf '%s' \"${ANTHROPIC_API_KEY-unset}\"\n");
  std::filesystem::permissions(env, std::filesystem::perms::owner_all);
  ::setenv("ANTHROPIC_API_KEY", "sk-test-secret", 1);
  const auto answer = sandboxed_interpreter_runner()(env.string(), {});
  ::unsetenv("ANTHROPIC_API_KEY");
  EXPECT_EQ(answer, "unset");
}

TEST(InterpreterProbe, DiscoveryFindsARealInterpreterThroughTheSandbox) {
  // PY names a candidate; the probe asks it for sys.executable.
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  const EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "PY") return "/usr/bin/python3";
    return std::nullopt;
  };
  const repo::PythonInterpreter found =
      repo::find_python_interpreter(env, sandboxed_interpreter_runner());
  // Both sides are made canonical because python3 is often a link, and sys.executable may name it
  // differently.
  EXPECT_EQ(std::filesystem::canonical(found.program),
            std::filesystem::canonical("/usr/bin/python3"));
}

}  // namespace
}  // namespace vireton::tools
