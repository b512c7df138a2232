// `vireton verify` end to end: the built program on small workspaces, with
// the real verifiers the set-up installs.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/python_project.h"
#include "support/sanitizer_options.h"
#include "support/temp_dir.h"
#include "support/toolchains.h"
#include "vireton/base/process.h"

namespace vireton::app {
namespace {

using vireton::testing::kSystemPython;
using vireton::testing::system_python_has;
using vireton::testing::TempDir;
using vireton::testing::write_python_project;
namespace stdfs = std::filesystem;

struct VerifyRan {
  int status;
  std::string out;
  std::string err;
};

bool executable(const stdfs::path& p) { return ::access(p.c_str(), X_OK) == 0; }

class VerifyCommandTest : public ::testing::Test {
 protected:
  // Runs the built program in the workspace with an environment of its
  // own: a scratch HOME, Debian's Python, the tools' caches.
  VerifyRan verify(const stdfs::path& cwd, std::vector<std::string> args = {"verify"}) {
    process::Command cmd;
    cmd.program = ::vireton::testing::binary_path();
    cmd.args = std::move(args);
    cmd.cwd = cwd;
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    if (const std::optional<stdfs::path> cargo = testing::cargo_folder()) path = cargo->string() + ":" + path;
    cmd.env = {{"PATH", path},
               {"HOME", home_.path().string()},
               {"PY", kSystemPython},
               {"NO_COLOR", "1"},
               {"CARGO_TARGET_DIR", (home_.path() / "target").string()},
               // Shared between runs: cold caches cost seconds per tier.
               {"GOCACHE", testing::go_build_cache().string()}};
    if (const char* home = std::getenv("HOME")) {
      const stdfs::path rustup = stdfs::path(home) / ".rustup";
      if (stdfs::exists(rustup)) cmd.env.emplace_back("RUSTUP_HOME", rustup.string());
    }
    cmd.env = testing::with_sanitizer_options(std::move(cmd.env));
    cmd.timeout = std::chrono::seconds(300);
    const process::Outcome o = process::run(cmd);
    return {o.exit_code.value_or(-1), o.out, o.err};
  }

  void require_python() {
    ASSERT_TRUE(system_python_has("pytest")) << "run scripts/setup (python3-pytest)";
    ASSERT_TRUE(system_python_has("mypy")) << "run scripts/setup (python3-mypy)";
    if (system_python_has("ruff")) GTEST_SKIP() << "these texts expect ruff to be absent";
  }

  TempDir home_;
};

TEST_F(VerifyCommandTest, PythonProjectWithAPassingTest) {
  require_python();
  if (HasFatalFailure() || IsSkipped()) return;
  TempDir ws;
  write_python_project(ws, 5);
  const VerifyRan run = verify(ws.path());
  EXPECT_EQ(run.out,
            "[PASS] tier 0 \u2014 syntax\n"
            "[SKIP] tier 1 \u2014 ruff\n"
            "[PASS] tier 2 \u2014 mypy\n"
            "[PASS] tier 3 \u2014 pytest\n"
            "passed 3 tier(s): syntax, mypy, pytest (1 skipped, not installed: ruff)\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

TEST_F(VerifyCommandTest, PythonProjectWithAFailingTest) {
  require_python();
  if (HasFatalFailure() || IsSkipped()) return;
  TempDir ws;
  write_python_project(ws, 6);
  const VerifyRan run = verify(ws.path());
  EXPECT_TRUE(run.out.starts_with("[PASS] tier 0 \u2014 syntax\n"
                                  "[SKIP] tier 1 \u2014 ruff\n"
                                  "[PASS] tier 2 \u2014 mypy\n"
                                  "[FAIL] tier 3 \u2014 pytest\n\n"))
      << run.out;
  EXPECT_NE(run.out.find("assert 5 == 6"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("1 failed"), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("\n\n\nFAILED at pytest (tier 3)\n")) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 1);
}

// The user's own earlier test run left bytecode of calc.py; an edit of the
// same size in the same second (the test stamps the earlier time) broke add
// since. The verdict is on the file on disk, and verifying neither touches
// the user's bytecode nor adds caches to the workspace.
TEST_F(VerifyCommandTest, JudgesTheFileOnDiskNotBytecodeOfAnEarlierText) {
  require_python();
  if (HasFatalFailure() || IsSkipped()) return;
  TempDir ws;
  write_python_project(ws, 5);
  testing::compile_bytecode(ws, "calc.py");
  const struct timespec stamp = testing::modification_time(ws.path() / "calc.py");
  ws.write("calc.py", "def add(a: int, b: int) -> int:\n    return a - b\n");
  testing::set_modification_time(ws.path() / "calc.py", stamp);
  std::vector<stdfs::path> bytecode;
  for (const auto& e : stdfs::directory_iterator(ws.path() / "__pycache__")) {
    bytecode.push_back(e.path());
  }
  ASSERT_EQ(bytecode.size(), 1u);
  const std::string compiled = ws.read(bytecode[0].lexically_relative(ws.path()).string());

  // The state is the stale one: Python itself runs the old add.
  process::Command stale;
  stale.program = kSystemPython;
  stale.args = {"-B", "-m", "pytest", "-q", "-p", "no:cacheprovider"};
  stale.cwd = ws.path();
  stale.env = {{"PATH", "/usr/bin:/bin"}};
  stale.timeout = std::chrono::seconds(120);
  ASSERT_EQ(process::run(stale).exit_code, 0) << "the fixture left no stale bytecode";

  const VerifyRan run = verify(ws.path());
  EXPECT_TRUE(run.out.starts_with("[PASS] tier 0 \u2014 syntax\n"
                                  "[SKIP] tier 1 \u2014 ruff\n"
                                  "[PASS] tier 2 \u2014 mypy\n"
                                  "[FAIL] tier 3 \u2014 pytest\n\n"))
      << run.out;
  EXPECT_NE(run.out.find("assert -1 == 5"), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("\n\nFAILED at pytest (tier 3)\n")) << run.out;
  EXPECT_EQ(run.status, 1);

  std::vector<stdfs::path> after;
  for (const auto& e : stdfs::directory_iterator(ws.path() / "__pycache__")) {
    after.push_back(e.path());
  }
  EXPECT_EQ(after, bytecode);
  EXPECT_EQ(ws.read(bytecode[0].lexically_relative(ws.path()).string()), compiled);
  EXPECT_FALSE(stdfs::exists(ws.path() / ".mypy_cache"));
}

// The options of pytest's cache plugin only reorder or narrow the tests by
// what an earlier run cached. Each verification starts from an empty cache
// of its own, so a project using them verifies as on a fresh clone, and no
// cache is left in the workspace.
TEST_F(VerifyCommandTest, PythonProjectWhoseConfigurationUsesPytestsCache) {
  require_python();
  if (HasFatalFailure() || IsSkipped()) return;
  for (const char* option : {"--ff", "--nf", "--lf", "--sw"}) {
    TempDir ws;
    write_python_project(ws, 5);
    ws.write("pyproject.toml", std::string("[project]\nname = \"calc\"\n\n"
                                           "[tool.pytest.ini_options]\naddopts = \"") +
                                   option + "\"\n");
    const VerifyRan run = verify(ws.path());
    EXPECT_EQ(run.out,
              "[PASS] tier 0 \u2014 syntax\n"
              "[SKIP] tier 1 \u2014 ruff\n"
              "[PASS] tier 2 \u2014 mypy\n"
              "[PASS] tier 3 \u2014 pytest\n"
              "passed 3 tier(s): syntax, mypy, pytest (1 skipped, not installed: ruff)\n")
        << option;
    EXPECT_EQ(run.status, 0) << option;
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(ws.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"calc.py", "pyproject.toml", "test_calc.py"}))
        << option;
  }
}

// A configuration under which pytest runs no test, or a tool cannot check
// anything at all, verifies nothing, whatever the tool's exit status: the
// summary says so and why, in the tool's own words where it has them.
TEST_F(VerifyCommandTest, PythonProjectWhoseConfigurationChecksNothing) {
  require_python();
  if (HasFatalFailure() || IsSkipped()) return;
  struct Case {
    std::string file;
    std::string text;
    std::string failed;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"pytest.ini", "[pytest]\naddopts = --co -q\n", "[FAIL] tier 3 \u2014 pytest\n",
       "FAILED at pytest (tier 3); unverifiable: 1 test defined, 0 ran: collection only"},
      {"pytest.ini", "[pytest]\naddopts = --no-such-option\n", "[FAIL] tier 3 \u2014 pytest\n",
       "FAILED at pytest (tier 3); unverifiable: `pytest` could not run its checks (exit 4): "
       "__main__.py: error: unrecognized arguments: --no-such-option"},
      {"mypy.ini", "[mypy]\nplugins = no_such_plugin\n", "[FAIL] tier 2 \u2014 mypy\n",
       "FAILED at mypy (tier 2); unverifiable: `mypy` could not run its checks (exit 2): "
       "mypy.ini:2: error: Error importing plugin \"no_such_plugin\": No module named "
       "'no_such_plugin'  [misc]"},
  };
  for (const Case& c : cases) {
    TempDir ws;
    write_python_project(ws, 5);
    ws.write(c.file, c.text);
    const VerifyRan run = verify(ws.path());
    EXPECT_NE(run.out.find(c.failed), std::string::npos) << c.text << run.out;
    EXPECT_TRUE(run.out.ends_with("\n" + c.summary + "\n")) << c.text << run.out;
    EXPECT_EQ(run.status, 1) << c.text;
  }
}

TEST_F(VerifyCommandTest, RustCrateWithATypeError) {
  ASSERT_TRUE(testing::cargo_folder().has_value()) << testing::kNoCargo;
  TempDir ws;
  ws.write("Cargo.toml",
           "[package]\nname = \"fixture\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  ws.write("src/lib.rs", "pub fn add(a: i32, b: i32) -> i32 {\n    \"sum\"\n}\n");
  const VerifyRan run = verify(ws.path());
  const int errors = testing::rustc_error_count(run.out, 1);
  EXPECT_TRUE(run.out.starts_with("[PASS] tier 0 \u2014 syntax\n"
                                  "[FAIL] tier 1 \u2014 cargo check\n\n" +
                                  std::to_string(errors) + " error(s):\n"
                                  "error[E0308]: mismatched types\n"
                                  " --> src/lib.rs:2:5\n"))
      << run.out;
  EXPECT_TRUE(run.out.ends_with("\n\nFAILED at cargo check (tier 1)\n")) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 1);
}

TEST_F(VerifyCommandTest, GoModule) {
  ASSERT_TRUE(executable("/usr/bin/go")) << "run scripts/setup (golang-go)";
  TempDir ws;
  ws.write("go.mod", "module example.com/fixture\n\ngo 1.19\n");
  ws.write("calc.go", "package fixture\n\nfunc Add(a, b int) int { return a + b }\n");
  ws.write("calc_test.go",
           "package fixture\n\nimport \"testing\"\n\n"
           "func TestAdd(t *testing.T) {\n\tif Add(2, 3) != 5 {\n\t\tt.Fatal(\"add\")\n\t}\n}\n");
  const VerifyRan run = verify(ws.path());
  EXPECT_EQ(run.out,
            "[PASS] tier 0 \u2014 syntax\n"
            "[PASS] tier 1 \u2014 go build\n"
            "[PASS] tier 2 \u2014 go vet\n"
            "[PASS] tier 3 \u2014 go test\n"
            "passed 4 tier(s): syntax, go build, go vet, go test\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

// No project marker: the Python ladder, whose linters have nothing to check
// and whose test run finds no tests, so that nothing was verified.
TEST_F(VerifyCommandTest, PlainWorkspace) {
  ASSERT_TRUE(system_python_has("pytest")) << "run scripts/setup (python3-pytest)";
  TempDir ws;
  ws.write("README.md", "# Notes\n");
  const VerifyRan run = verify(ws.path());
  EXPECT_TRUE(run.out.starts_with("[PASS] tier 0 \u2014 syntax\n"
                                  "[SKIP] tier 1 \u2014 ruff\n"
                                  "[SKIP] tier 2 \u2014 mypy\n"
                                  "[FAIL] tier 3 \u2014 pytest\n\n"))
      << run.out;
  EXPECT_NE(run.out.find("no tests ran"), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with(
      "\n\nFAILED at pytest (tier 3); unverifiable: 0 tests defined, 0 ran\n"))
      << run.out;
  EXPECT_EQ(run.status, 1);
}

TEST_F(VerifyCommandTest, MissingWorkspace) {
  TempDir ws;
  const VerifyRan run = verify(ws.path(), {"--workspace", "no-such-folder", "verify"});
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Error: workspace does not exist: no-such-folder")) << run.err;
  EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace vireton::app
