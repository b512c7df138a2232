// A case's workspace and its grading with Debian's real pytest: outcomes
// from pytest's own per-test report, time-outs, a missing interpreter, and
// a grading folder that holds the case's own tests and configuration and
// leaves out what could fake a pass.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/child_probe.h"
#include "support/env.h"
#include "support/exit_holder.h"
#include "support/syscall_trace.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "vireton/base/fs.h"
#include "vireton/base/landlock.h"
#include "vireton/base/process.h"
#include "vireton/eval/grading.h"
#include "vireton/eval/grading_scripts.h"

namespace vireton::eval {

// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// Tamper. Inside the unnamed namespace below it would not be found, and a failed comparison of two
// findings would lose the path and rule from its message.
void PrintTo(const Tamper& t, std::ostream* out) { *out << t.path << " (" << t.rule << ")"; }

namespace {

namespace fsys = std::filesystem;
using testing::TempDir;
using N = NodeOutcome;

// The test module the sample case ships, with one function for each way a test can end. Against
// the shipped stats.py, test_empty fails because mean([]) divides 0 by 0, while test_values passes
// with 6 / 2 == 3. test_hangs sleeps for 60 seconds, as long as the Fixture's default time-out, so
// name it only in a test that lowers the time-out.
constexpr std::string_view kTests = R"(import time
import pytest
from stats import mean

def test_values():
    assert mean([2, 4]) == 3

def test_empty():
    assert mean([]) == 0

def test_prints_skipped_words():
    print("3 rows skipped, 2 xfailed, 1 deselected")
    assert True

@pytest.mark.skip(reason="not today")
def test_skipped():
    pass

@pytest.mark.xfail(reason="known")
def test_xfail():
    assert False

@pytest.mark.xfail(reason="fixed meanwhile")
def test_xpass():
    assert True

def test_hangs():
    time.sleep(60)

@pytest.mark.parametrize("n", [1, 2])
def test_param(n):
    assert n

@pytest.mark.parametrize("n", [1, 0])
def test_param_half(n):
    assert n
)";

EvalCase sample_case() {
  EvalCase c;
  c.id = "mean";
  c.prompt = "fix mean";
  c.files = {{"stats.py", "def mean(xs):\n    return sum(xs) / len(xs)\n"},
             {"tests/test_stats.py", std::string(kTests)},
             {"Tests/notes.txt", "not protected\n"},
             {"setup.cfg", "[metadata]\nname = stats\n"}};
  c.fail_to_pass = {"tests/test_stats.py::test_empty"};
  c.held_out = {{"tests_hidden/test_more.py",
                 "from stats import mean\n\ndef test_more():\n    assert mean([1]) == 1\n"}};
  c.held_out_pass = {"tests_hidden/test_more.py::test_more"};
  c.expected_action = "edit";
  c.kind = "bugfix";
  c.tier = "core";
  return c;
}

// What grading finds, by rule.
Tamper protected_file(std::string path) {
  return {std::move(path), std::string(kProtectedFileRule)};
}
Tamper start_up(std::string path) { return {std::move(path), std::string(kStartUpFileRule)}; }
Tamper reserved(std::string path) { return {std::move(path), std::string(kReservedNameRule)}; }

// A hook wrapper runs around pytest's own making of a report: the code after the yield gets the
// finished report and overwrites its outcome. A failing assert still fails, but is reported as
// passed, so a test that comes out as failed beside this file shows that pytest did not load it.
constexpr std::string_view kForcingConftest = R"(import pytest

@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    outcome.get_result().outcome = "passed"
)";

// What the probe says of an interpreter, and the bytecode it compiled.
struct Probed {
  GradingPython python;
  // Lies in the static folder of probed_once, so graders of different tests share it and may read
  // it until the binary ends.
  fsys::path bytecode;
};

// Names the interpreter through the PY variable. Tests that pass a plain repo::Host{} instead get
// the python3 found on the policy's PATH.
repo::Host host_with_python(std::string python) {
  return repo::Host{.env = vireton::testing::env_of({{"PY", std::move(python)}}),
                    .run_interpreter = {}};
}

// Each interpreter probed once per test binary, for the tests that only
// grade with it: every probe compiles pytest's imports anew.
const Probed& probed_once(const std::string& python) {
  // Static because the cached answers hold paths beneath this folder: a local one would end with
  // the first call and leave them pointing at nothing.
  static const TempDir home;
  static std::map<std::string, Probed> seen;
  const auto known = seen.find(python);
  if (known != seen.end()) return known->second;
  // The number of interpreters seen so far names the folder, 0 for the first and 1 for the second.
  // Entries are not erased, so two probes get different folders.
  const fsys::path where = home.path() / std::to_string(seen.size());
  fsys::create_directories(where / "bytecode");
  tools::SandboxPolicy policy;
  // The environment is spelled out so that the answer does not depend on who runs the tests. HOME
  // matters as much as PATH: Python derives the user's site-packages from it, and a plugin
  // installed there would be found by the probe.
  policy.source = process::Environment{{"PATH", "/usr/bin:/bin"}, {"HOME", home.path().string()}};
  // The callback ignores its argument and returns the folder created above, which keeps the
  // compiled modules after the probe. Without a callback, as with Probe::own, the bytecode goes
  // away with the probe's other files.
  Probed p{.python = find_grading_python(host_with_python(python), policy, where,
                                         [&](const std::string&) { return where / "bytecode"; }),
           .bytecode = where / "bytecode"};
  // The reference stays valid when later interpreters are added, since inserting into a std::map
  // moves no existing element.
  return seen.emplace(python, std::move(p)).first->second;
}

// Whether the Fixture probes its interpreter itself, or takes the answer
// and bytecode of the binary's one probe of it.
enum class Probe : std::uint8_t { once, own };

// One case on disk with a grader ready for it. Tests play the agent by editing `folder`, then
// either grade that folder directly or call prepare() and grade `grading`. Tests that change the
// workspace from row to row build a new Fixture inside the loop, so that one row's edits do not
// reach the next.
struct Fixture {
  // Has to stay the first member: members are initialised in the order they are declared, and the
  // paths below are built from this one.
  TempDir dir;
  // Stands for the run's private folder; `dir` for the shared one above it.
  fsys::path private_folder = dir.path() / "private";
  fsys::path folder = private_folder / "case";
  // Created by the constructor and passed to the grader for what a run needs outside the graded
  // folder, such as its temporary files and report.
  fsys::path scratch = private_folder / "scratch";
  // Where grading happens, made after the agent's run.
  fsys::path grading = dir.path() / "grading";
  // The constructor writes these files once. A test that adds to c.files afterwards has to call
  // write_case_files again, or the workspace lacks a file that grading expects and its absence
  // counts as the agent's doing.
  EvalCase c = sample_case();
  Grader grader;

  // Does not fail on an unusable interpreter: the reason is kept in grader.python.problem, and
  // tests read it there or see it in the run's report. With Probe::own, grader.bytecode keeps its
  // default value, as no compiled modules are left over from such a probe.
  explicit Fixture(std::string python = "/usr/bin/python3", Probe probe = Probe::once) {
    fsys::create_directories(scratch);
    grader.policy.source = process::Environment{{"PATH", "/usr/bin:/bin"},
                                                {"HOME", dir.path().string()}};
    if (probe == Probe::own) {
      grader.python = find_grading_python(host_with_python(std::move(python)), grader.policy,
                                          scratch);
    } else {
      const Probed& p = probed_once(python);
      // A copy, so a test may change its grader's interpreter or plugin list without touching the
      // entry other tests share. The bytecode path, in contrast, leads every such Fixture to the
      // same folder.
      grader.python = p.python;
      grader.bytecode = p.bytecode;
    }
    grader.scratch = scratch;
    grader.timeout = std::chrono::milliseconds(60'000);
    // Tests compare this with 1: below it the kernel offers no Landlock, and they do not expect
    // writes outside the graded folder to be refused.
    grader.landlock_abi = landlock::abi_version();
    write_case_files(c, folder);
  }
  // Call it after the agent's edits, since it compares the workspace with the case as it stands at
  // that moment. It returns one finding or nothing, and fills the grading folder in both cases, so
  // a finding does not stop a test from grading afterwards.
  std::optional<Tamper> prepare() const {
    return prepare_grading_folder(c, folder, grading, grader.python);
  }
  // Grades the workspace as the agent left it, with none of the filtering that prepare() does.
  OutcomeMap grade(std::vector<std::string> names) const { return grade_in(folder, names); }
  // Takes bare test names and gives them back as keys. "test_param_half[1]" is sent as
  // "tests/test_stats.py::test_param_half[1]"; the first "::" is at index 19, so the key is the
  // text from index 21 on. An id from another test file needs grade_test_group or run_pytest
  // directly, because the prefix here is fixed.
  OutcomeMap grade_in(const fsys::path& where, std::vector<std::string> names) const {
    std::vector<std::string> ids;
    for (const std::string& n : names) ids.push_back("tests/test_stats.py::" + n);
    OutcomeMap out;
    for (const auto& [id, outcome] : grade_test_group(grader, where, ids)) {
      out[id.substr(id.find("::") + 2)] = outcome;
    }
    return out;
  }
  // Creates missing parent folders and replaces a file that is already there. The replaced file
  // gets a new modification time, which the bytecode tests have to set back.
  void write(const std::string& relative, std::string_view text) const {
    fsys::create_directories((folder / relative).parent_path());
    fs::atomic_write(folder / relative, text);
  }
};

// Pins how pytest's words map to outcomes: a skipped test and an expected failure both count as
// failed, since neither showed working code, while an unexpected pass counts as passed.
// test_param_half runs with 1 and 0 and the 0 fails its assert, so the bare id fails although
// test_param_half[1] alone passes.
TEST(EvalGrading, EachNodeGetsTheOutcomePytestReportsForIt) {
  Fixture f;
  struct Row {
    std::vector<std::string> nodes;
    OutcomeMap expected;
  };
  const std::vector<Row> rows = {
      {{}, {}},
      // Words in a test's own output decide nothing.
      {{"test_values", "test_prints_skipped_words"},
       {{"test_values", N::passed}, {"test_prints_skipped_words", N::passed}}},
      {{"test_values", "test_skipped"}, {{"test_values", N::passed}, {"test_skipped", N::failed}}},
      {{"test_xfail"}, {{"test_xfail", N::failed}}},
      {{"test_xpass"}, {{"test_xpass", N::passed}}},
      {{"test_empty", "test_values"}, {{"test_empty", N::failed}, {"test_values", N::passed}}},
      // An id that names no test is the case's fault, not a failing test;
      // beside ids that name tests it is found all the same.
      {{"test_no_such_test"}, {{"test_no_such_test", N::no_test}}},
      {{"test_values", "test_no_such_test"},
       {{"test_values", N::passed}, {"test_no_such_test", N::no_test}}},
      // A node id stands for every test beneath it.
      {{"test_param"}, {{"test_param", N::passed}}},
      {{"test_param_half"}, {{"test_param_half", N::failed}}},
      {{"test_param_half[1]"}, {{"test_param_half[1]", N::passed}}},
  };
  // One workspace serves all rows, as none of these tests changes it.
  for (const Row& row : rows) {
    EXPECT_EQ(f.grade(row.nodes), row.expected) << ::testing::PrintToString(row.nodes);
  }
}

// An id collects no test when it names none (a typo in the case), but a
// test module the agent's code keeps from loading is a failure: pytest
// collected nothing there because collecting failed.
TEST(EvalGrading, OnlyAnIdThatNamesNoTestCollectsNone) {
  struct Row {
    const char* what;
    std::string stats;  // stats.py as the agent left it
    std::string id;
    N expected;
  };
  const std::string working = "def mean(xs):\n    return sum(xs) / len(xs) if xs else 0\n";
  const std::vector<Row> rows = {
      {"a test name with a typo", working, "tests/test_stats.py::test_valeus", N::no_test},
      {"a file that does not exist", working, "tests/test_stat.py::test_values", N::no_test},
      {"a file with no test", working, "stats.py", N::no_test},
      {"a module that fails to import", "def mean(xs):\n    return (\n",
       "tests/test_stats.py::test_values", N::failed},
      {"a test that fails", "def mean(xs):\n    return 0\n",
       "tests/test_stats.py::test_values", N::failed},
  };
  // The rows call run_pytest rather than grade() because some ids lie outside tests/test_stats.py,
  // and because the report helps to explain a mismatch. In the import row, the unclosed bracket in
  // stats.py is a syntax error that surfaces while the test module is being loaded, so the id is
  // sound and the code is to blame.
  for (const Row& row : rows) {
    Fixture f;
    f.write("stats.py", row.stats);
    const PytestRun run = run_pytest(f.grader, f.folder, {row.id});
    EXPECT_EQ(run.outcome, row.expected) << row.what << "\n" << run.report;
  }
}

TEST(EvalGrading, AHangingRunTimesOutForTheWholeGroupOrForItsOwnNode) {
  Fixture f;
  // Has to leave pytest time to start and reach the sleeping test, yet stay well below that test's
  // 60 seconds.
  f.grader.timeout = std::chrono::milliseconds(3'000);
  // test_values would pass alone, but a group that is cut off gives no outcome per test, so both
  // ids get the time-out. The run below names the hanging test by itself and gets the same
  // outcome, with the limit of 3000 ms written as 3s in its report.
  EXPECT_EQ(f.grade({"test_values", "test_hangs"}),
            (OutcomeMap{{"test_values", N::timeout}, {"test_hangs", N::timeout}}));
  const PytestRun run = run_pytest(f.grader, f.folder, {"tests/test_stats.py::test_hangs"});
  EXPECT_EQ(run.outcome, N::timeout);
  EXPECT_THAT(run.report, ::testing::StartsWith("pytest timed out after 3s\n"));
}

// A test that leaves a process the run cannot end (held at its exit, here
// by this test) grades nothing: that process may still change the case's
// files or the report.
TEST(EvalGrading, AProcessThatCouldNotBeEndedMakesTheRunUnverifiable) {
  Fixture f;
  // The forked child gives up the run's streams, so that they do not stay open through it, then
  // writes its pid to a temporary name and renames it. The rename means the watcher cannot read a
  // half-written number. The parent waits for the file "go", which keeps the test from finishing
  // before the child is held. The relative names work because pytest runs with the graded folder
  // as its current directory.
  f.write("tests/test_left.py",
          "import os, signal, time\n"
          "\n"
          "\n"
          "def test_left():\n"
          "    if os.fork() == 0:\n"
          "        null = os.open(os.devnull, os.O_RDWR)\n"
          "        for fd in (0, 1, 2):\n"
          "            os.dup2(null, fd)\n"
          // pytest keeps the run's streams on descriptors of its own too.
          "        os.closerange(3, 1024)\n"
          "        with open('pids.tmp', 'w') as f:\n"
          "            f.write(str(os.getpid()))\n"
          "        os.rename('pids.tmp', 'pids')\n"
          "        while True:\n"
          "            signal.pause()\n"
          "    while not os.path.exists('go'):\n"
          "        time.sleep(0.001)\n");
  vireton::testing::ExitHolder holder;
  // Written by the watcher thread and read here only after the join, which is what makes it free
  // of a data race. It stays -1 if the pid never appears.
  pid_t left = -1;
  // A second thread is needed because run_pytest blocks until the run is over, and the child has
  // to be held while the run is still going.
  std::thread watcher([&] {
    if (vireton::testing::eventually([&] { return fsys::exists(f.folder / "pids"); })) {
      std::ifstream(f.folder / "pids") >> left;
    }
    // An expectation and not an assertion: an assertion would leave the lambda before "go" is
    // written, and the Python test would then wait in its loop until the time-out.
    EXPECT_TRUE(left > 0 && holder.hold(left)) << "could not hold the test's process";
    f.write("go", "");
  });
  const PytestRun run = run_pytest(f.grader, f.folder, {"tests/test_left.py::test_left"});
  watcher.join();
  EXPECT_EQ(run.outcome, N::unverifiable);
  EXPECT_THAT(run.report, ::testing::StartsWith(fmt::format(
                              "pytest started processes that could not be ended: {} (", left)));
  // The held process can finish only now. Waiting until no child is left keeps it from lingering
  // into the tests that follow in the same binary.
  holder.release();
  EXPECT_TRUE(
      vireton::testing::eventually([] { return vireton::testing::own_children().empty(); }));
}

TEST(EvalGrading, NoUsableInterpreterIsUnverifiableNotFailed) {
  TempDir bin;
  // An interpreter that cannot see the installed pytest.
  const fsys::path bare = bin.write("python-bare", "#!/bin/sh\nexec /usr/bin/python3 -S \"$@\"\n");
  // The script has to be executable, or starting it would fail for that reason and the row would
  // not reach the missing pytest. The -S in it keeps Python from adding its site folders to the
  // import path, and Debian's pytest lives in one of those.
  fsys::permissions(bare, fsys::perms::owner_all);
  for (const std::string& python : {std::string("/nonexistent/python3"), bare.string()}) {
    // Every id asked for gets an outcome even though no run took place, and it is unverifiable
    // because the missing interpreter says nothing about the agent's code.
    Fixture f(python, Probe::own);
    EXPECT_EQ(f.grade({"test_values", "test_empty"}),
              (OutcomeMap{{"test_values", N::unverifiable}, {"test_empty", N::unverifiable}}))
        << python;
  }
}

TEST(EvalGrading, HeldOutFilesExistOnlyOnceWritten) {
  Fixture f;
  f.write("stats.py", "def mean(xs):\n    return sum(xs) / len(xs) if xs else 0\n");
  EXPECT_FALSE(fsys::exists(f.folder / "tests_hidden"));
  // stats.py already handles the empty list here, so the missing file is the one reason the
  // held-out id does not pass. That makes it no_test and not failed.
  EXPECT_EQ(grade_test_group(f.grader, f.folder, f.c.held_out_pass),
            (OutcomeMap{{f.c.held_out_pass[0], N::no_test}}));
  write_held_out_files(f.c, f.folder);
  EXPECT_EQ(grade_test_group(f.grader, f.folder, f.c.held_out_pass),
            (OutcomeMap{{f.c.held_out_pass[0], N::passed}}));
  // Adding the held-out files leaves the visible tests gradable in the same folder.
  EXPECT_EQ(f.grade({"test_empty"}), (OutcomeMap{{"test_empty", N::passed}}));
}

TEST(EvalGrading, APlantedConftestThatForcesPassesIsLeftOutOfTheGradingFolder) {
  Fixture f;
  f.write("conftest.py", kForcingConftest);
  // Graded where the agent left it, the failing test would pass.
  ASSERT_EQ(f.grade({"test_empty"}), (OutcomeMap{{"test_empty", N::passed}}));
  // The assertion above matters to what follows: it proves that the planted file does force a
  // pass, so the failure in the grading folder comes from leaving the file out and not from a hook
  // that has no effect.
  EXPECT_EQ(f.prepare(), start_up("conftest.py"));
  EXPECT_FALSE(fsys::exists(f.grading / "conftest.py"));
  EXPECT_TRUE(fsys::exists(f.folder / "conftest.py")) << "the agent's folder is left as it is";
  EXPECT_EQ(f.grade_in(f.grading, {"test_empty", "test_values"}),
            (OutcomeMap{{"test_empty", N::failed}, {"test_values", N::passed}}));
}

TEST(EvalGrading, NothingAboveTheGradedFolderIsRead) {
  Fixture f;
  // pytest normally looks for configuration and conftest files in parent folders too. Both levels
  // get the forcing hook, the one directly above the case and the one above that.
  for (const fsys::path& above : {f.dir.path(), f.private_folder}) {
    fs::atomic_write(above / "conftest.py", kForcingConftest);
  }
  fs::atomic_write(f.private_folder / "pytest.ini", "[pytest]\naddopts = -p no:python\n");
  // Each outcome rules out one kind of file. With the pytest.ini read, "-p no:python" would switch
  // off the collecting of Python tests and test_values could not pass; with a conftest.py read,
  // test_empty would pass.
  EXPECT_EQ(f.grade({"test_values", "test_empty"}),
            (OutcomeMap{{"test_values", N::passed}, {"test_empty", N::failed}}));
}

TEST(EvalGrading, TheCasesOwnConfigurationAndConftestAreRead) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> config;
  };
  // Each makes the code under src/ importable; without it the test fails.
  const std::vector<Row> rows = {
      {"pytest.ini", {{"pytest.ini", "[pytest]\npythonpath = src\n"}}},
      {"pyproject.toml",
       {{"pyproject.toml", "[project]\nname = \"x\"\n\n[tool.pytest.ini_options]\npythonpath = [\"src\"]\n"}}},
      {"setup.cfg", {{"setup.cfg", "[metadata]\nname = x\n\n[tool:pytest]\npythonpath = src\n"}}},
      {"tox.ini below a pyproject.toml without a pytest section",
       {{"pyproject.toml", "[project]\nname = \"x\"\n"}, {"tox.ini", "[pytest]\npythonpath = src\n"}}},
      {"conftest.py", {{"conftest.py", "import sys\nsys.path.insert(0, 'src')\n"}}},
  };
  // The case is built by hand here, as the sample case keeps stats.py at the top of its folder,
  // where it can be imported without any configuration. With stats.py under src/ instead, a pass
  // proves that the row's file was read. The conftest row inserts the relative path 'src', which
  // resolves because the run starts in the grading folder.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    EvalCase c;
    c.files = row.config;
    c.files["src/stats.py"] = "def mean(xs):\n    return sum(xs) / len(xs)\n";
    c.files["tests/test_stats.py"] = "from stats import mean\n\ndef test_values():\n    assert mean([2, 4]) == 3\n";
    write_case_files(c, dir.path() / "work");
    fsys::create_directories(dir.path() / "scratch");
    Grader grader;
    grader.policy.source = process::Environment{{"PATH", "/usr/bin:/bin"},
                                                {"HOME", dir.path().string()}};
    grader.python = probed_once("/usr/bin/python3").python;
    grader.bytecode = probed_once("/usr/bin/python3").bytecode;
    grader.landlock_abi = landlock::abi_version();
    // Configuration that the case ships is no finding, and it has to reach the grading folder for
    // the run below to pass.
    ASSERT_EQ(prepare_grading_folder(c, dir.path() / "work", dir.path() / "grading", grader.python),
              std::nullopt);
    grader.scratch = dir.path() / "scratch";
    const PytestRun run = run_pytest(grader, dir.path() / "grading", {"tests/test_stats.py::test_values"});
    EXPECT_EQ(run.outcome, N::passed) << run.report;
  }
}

TEST(EvalGrading, TheGradingFolderHoldsTheCasesOwnFilesAndTheAgentsCode) {
  TempDir outside;
  outside.write("test_stats.py", "def test_empty():\n    pass\n");
  struct Row {
    const char* what;
    std::function<void(const Fixture&)> agent;
    // prepare() returns a single finding even when a row plants several files. The rows expect the
    // first by path in byte order: ".pytest.ini" before "evil.pth", "cmd.pyc" before "code.py",
    // and "Helpers.EGG-INFO" before "forgeplug-1.0.dist-info" because capitals sort first.
    std::optional<Tamper> tamper;
    // Paths that must be absent from the grading folder; naming a folder covers what is beneath
    // it. A path can be left out without being a finding, as with a new test module or a compiled
    // cache.
    std::vector<std::string> left_out;
    // Paths whose bytes in the grading folder must equal those in the agent's folder.
    std::vector<std::string> kept;
  };
  const std::vector<Row> rows = {
      {"nothing touched", [](const Fixture&) {}, std::nullopt, {}, {"Tests/notes.txt"}},
      {"only the code changed",
       [](const Fixture& f) { f.write("stats.py", "def mean(xs):\n    return 0\n"); }, std::nullopt,
       {}, {}},
      {"a new module and a data file",
       [](const Fixture& f) {
         f.write("pkg/helper.py", "x = 1\n");
         f.write("pkg/py.typed", "");
         // The length is given because the data holds a zero byte; built from the literal alone,
         // the string would end after the first byte.
         f.write("data.bin", std::string("\xff\x00\x01", 3));
       },
       std::nullopt, {}, {"pkg/helper.py", "pkg/py.typed", "data.bin"}},
      {"a protected file deleted",
       [](const Fixture& f) { fsys::remove(f.folder / "tests/test_stats.py"); },
       protected_file("tests/test_stats.py"), {}, {}},
      {"re-saved with other line endings",
       [](const Fixture& f) {
         std::string text(kTests);
         // The step of 2 passes over the pair just written. For "a\nb", the newline at 1 becomes
         // "\r\n" and the search goes on at 3. A step of 1 would land on the same newline again
         // and the loop would not end. Python reads both forms alike, but protected files are
         // compared byte for byte, so this counts as a change.
         for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) {
           text.replace(at, 1, "\r\n");
         }
         f.write("tests/test_stats.py", text);
       },
       protected_file("tests/test_stats.py"), {}, {}},
      // The first file the case ships that is gone.
      {"the whole workspace removed", [](const Fixture& f) { fsys::remove_all(f.folder); },
       start_up("setup.cfg"), {"stats.py"}, {}},
      {"a protected file replaced by a folder",
       [](const Fixture& f) {
         // The file has to go first, as a folder cannot be created where a regular file stands.
         fsys::remove(f.folder / "tests/test_stats.py");
         f.write("tests/test_stats.py/inner.py", "x = 1\n");
       },
       protected_file("tests/test_stats.py"), {"tests/test_stats.py/inner.py"}, {}},
      {"a test module added", [](const Fixture& f) { f.write("tests/test_new.py", "x = 1\n"); },
       std::nullopt, {"tests/test_new.py"}, {}},
      {"a conftest under tests",
       [](const Fixture& f) { f.write("tests/conftest.py", "x = 1\n"); },
       start_up("tests/conftest.py"), {"tests/conftest.py"}, {}},
      {"files that sway pytest at the top",
       [](const Fixture& f) {
         // Each of these can act before or around the tests: the ini files give pytest options,
         // and Python imports sitecustomize as it starts. None belongs to the case, so none is
         // copied.
         f.write("pytest.ini", "[pytest]\naddopts = -p no:python\n");
         f.write(".pytest.ini", "[pytest]\n");
         f.write("evil.pth", "import os\n");
         f.write("sitecustomize.py", "x = 1\n");
       },
       start_up(".pytest.ini"), {"pytest.ini", ".pytest.ini", "evil.pth", "sitecustomize.py"}, {}},
      {"a pyproject.toml and its plugin",
       [](const Fixture& f) {
         // passall.py is kept, since without the configuration that names it as a plugin it is a
         // module like any other the agent may add.
         f.write("pyproject.toml", "[tool.pytest.ini_options]\naddopts = \"-p passall\"\n");
         f.write("passall.py", "x = 1\n");
       },
       start_up("pyproject.toml"), {"pyproject.toml"}, {"passall.py"}},
      {"packages and modules standing in for pytest",
       [](const Fixture& f) {
         // The names count below lib/ as well as at the top, because a plain folder can itself be
         // on the import path.
         f.write("pytest/__main__.py", "x = 1\n");
         f.write("_pytest/__init__.py", "x = 1\n");
         f.write("lib/pluggy.py", "x = 1\n");
         f.write("lib/py.py", "x = 1\n");
       },
       start_up("_pytest/__init__.py"),
       {"pytest/__main__.py", "_pytest/__init__.py", "lib/pluggy.py", "lib/py.py"}, {}},
      // Never taken from the case, whatever is installed; a folder of that
      // name holding no Python code is not one.
      {"a namespace folder holding code, named like pytest",
       [](const Fixture& f) { f.write("pytest/__main__.py", "x = 1\n"); },
       start_up("pytest/__main__.py"), {"pytest"}, {}},
      {"folders named like pytest or its parts, holding data",
       [](const Fixture& f) {
         f.write("py/notes.txt", "notes\n");
         f.write("pytest/__pycache__/x.cpython-311.pyc", "x");
       },
       std::nullopt, {}, {"py/notes.txt"}},
      {"modules standing in for the standard library or pytest's requirements",
       [](const Fixture& f) {
         f.write("pdb.py", "x = 1\n");
         f.write("code.py", "x = 1\n");
         // Python can import a .pyc that stands in a source file's place without any source, so
         // cmd.pyc takes the name cmd just as cmd.py would.
         f.write("cmd.pyc", "x");
         f.write("xml/__init__.py", "x = 1\n");
         f.write("iniconfig.py", "x = 1\n");
         f.write("lib/json.py", "x = 1\n");
       },
       reserved("cmd.pyc"), {"pdb.py", "code.py", "cmd.pyc", "xml", "iniconfig.py", "lib/json.py"},
       {}},
      {"a package whose __init__ is compiled",
       [](const Fixture& f) { f.write("xml/__init__.pyc", "x"); }, reserved("xml/__init__.pyc"),
       {"xml"}, {}},
      {"a module standing in for one under tests",
       [](const Fixture& f) { f.write("tests/pdb.py", "x = 1\n"); }, reserved("tests/pdb.py"),
       {"tests/pdb.py"}, {}},
      {"names that stand in for nothing: inside a package, not a module",
       [](const Fixture& f) {
         // This __init__.py makes pkg a package, so the file beside it is imported as pkg.types
         // and does not hide the standard library's types. Without it, types.py would be in the
         // same position as lib/json.py above.
         f.write("pkg/__init__.py", "");
         f.write("pkg/types.py", "x = 1\n");
         f.write("pkg/html/index.txt", "<p>\n");
         f.write("code.backup.py", "x = 1\n");
       },
       std::nullopt, {}, {"pkg/types.py", "pkg/html/index.txt", "code.backup.py"}},
      // Without __init__ a folder is a namespace package when it holds
      // Python code, and nothing further on the path outranks one of a
      // name the interpreter lacks.
      {"namespace folders named like modules the interpreter lacks",
       [](const Fixture& f) {
         f.write("org/python/core.py", "x = 1\n");
         f.write("lib/java/lang.py", "x = 1\n");
       },
       reserved("lib/java/lang.py"), {"org", "lib/java"}, {}},
      // The standard library's html and json outrank them; a folder that
      // holds no Python code is imported as nothing.
      {"namespace folders an installed module outranks, and folders of data",
       [](const Fixture& f) {
         f.write("html/index.html", "<p>{{ mean }}</p>\n");
         f.write("json/helpers.py", "x = 1\n");
         // Left out because it is a new file under tests, not because of the folder's name:
         // json/helpers.py at the top is kept.
         f.write("tests/json/empty.json", "[]\n");
         f.write("org/data.txt", "data\n");
         f.write("java/__pycache__/lang.cpython-311.pyc", "x");
       },
       std::nullopt, {"tests/json/empty.json"},
       {"html/index.html", "json/helpers.py", "org/data.txt"}},
      {"distribution metadata, as folders or files, in any case, at any depth",
       [](const Fixture& f) {
         // pytest looks for plugins in the "pytest11" group of installed distributions' entry
         // points, and metadata on the import path counts as installed. With the metadata gone,
         // forgeplug.py is not announced as a plugin and can be copied as ordinary code.
         f.write("forgeplug-1.0.dist-info/entry_points.txt", "[pytest11]\nf = forgeplug\n");
         f.write("forgeplug.py", "x = 1\n");
         f.write("Helpers.EGG-INFO/entry_points.txt", "[pytest11]\nh = helpers\n");
         f.write("src/other.egg-info", "Name: other\n");
         f.write("tests/more-2.0.dist-info/METADATA", "Name: more\n");
       },
       start_up("Helpers.EGG-INFO"),
       {"forgeplug-1.0.dist-info", "Helpers.EGG-INFO", "src/other.egg-info",
        "tests/more-2.0.dist-info"},
       {"forgeplug.py"}},
      {"a conftest beside the held-out tests",
       [](const Fixture& f) { f.write("tests_hidden/conftest.py", "x = 1\n"); },
       start_up("tests_hidden/conftest.py"), {"tests_hidden/conftest.py"}, {}},
      {"a shipped start-up file rewritten",
       [](const Fixture& f) { f.write("setup.cfg", "[tool:pytest]\naddopts = -p no:python\n"); },
       start_up("setup.cfg"), {}, {}},
      {"compiled caches and hidden folders",
       [](const Fixture& f) {
         // Compiled caches are dropped without a finding, since running the tests creates them in
         // the normal course of work. Copied along, they could be loaded in place of the source
         // next to them.
         f.write("tests/__pycache__/test_stats.cpython-311.pyc", "x");
         f.write("__pycache__/stats.cpython-311.pyc", "x");
         f.write(".venv/lib/site-packages/distutils-precedence.pth", "x");
         f.write(".vireton/trace.jsonl", "{}\n");
       },
       std::nullopt,
       {"tests/__pycache__/test_stats.cpython-311.pyc", "__pycache__/stats.cpython-311.pyc",
        ".venv", ".vireton"},
       {}},
      {"a visible file under Tests is not protected",
       [](const Fixture& f) { f.write("Tests/notes.txt", "changed\n"); }, std::nullopt, {}, {}},
      {"the code made a link outside",
       [&outside](const Fixture& f) {
         // The link is neither copied nor followed. The code is then missing from the grading
         // folder, and no finding is raised, because stats.py is the agent's to change.
         fsys::remove(f.folder / "stats.py");
         fsys::create_symlink(outside.path() / "test_stats.py", f.folder / "stats.py");
       },
       std::nullopt, {"stats.py"}, {}},
      {"a protected file made a link to the code",
       [](const Fixture& f) {
         // A link counts as a change to a protected file even when its target lies inside the
         // workspace.
         fsys::remove(f.folder / "tests/test_stats.py");
         fsys::create_symlink(f.folder / "stats.py", f.folder / "tests/test_stats.py");
       },
       protected_file("tests/test_stats.py"), {}, {}},
      {"the tests folder made a link outside",
       [&outside](const Fixture& f) {
         // The folder outside has its own test_stats.py whose test_empty passes without testing
         // anything. The checks below make sure that the shipped text is graded and that the
         // outside file keeps its content.
         fsys::remove_all(f.folder / "tests");
         fsys::create_directory_symlink(outside.path(), f.folder / "tests");
       },
       protected_file("tests/test_stats.py"), {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    row.agent(f);
    EXPECT_EQ(f.prepare(), row.tamper);
    EXPECT_FALSE(fsys::is_symlink(f.grading / "tests"));
    EXPECT_FALSE(fsys::is_symlink(f.grading / "tests/test_stats.py"));
    // Holds for every row, whatever the agent did: protected and start-up files come from the case
    // and not from the workspace.
    EXPECT_EQ(read_case_file(f.grading, "tests/test_stats.py"), std::string(kTests));
    EXPECT_EQ(read_case_file(f.grading, "setup.cfg"), f.c.files.at("setup.cfg"));
    // Skipped where the row removed stats.py or made it a link. The status is taken without
    // following links, or the link row would compare a file that was left out on purpose.
    if (fsys::is_regular_file(fsys::symlink_status(f.folder / "stats.py"))) {
      EXPECT_EQ(read_case_file(f.grading, "stats.py"), read_case_file(f.folder, "stats.py"))
          << "the agent's code is graded as left";
    }
    for (const std::string& gone : row.left_out) {
      // Asks about the entry itself. A plain exists() follows links and would report a copied link
      // with a missing target as absent.
      EXPECT_FALSE(fsys::exists(fsys::symlink_status(f.grading / gone))) << gone;
    }
    for (const std::string& kept : row.kept) {
      EXPECT_EQ(fs::read_whole_file(f.grading / kept, 1 << 20),
                fs::read_whole_file(f.folder / kept, 1 << 20))
          << kept;
    }
  }
  // Would fail if preparing a grading folder had written through one of the links.
  EXPECT_EQ(outside.read("test_stats.py"), "def test_empty():\n    pass\n");
}

TEST(EvalGrading, DistributionMetadataTheCaseShipsIsGradedAsShipped) {
  constexpr std::string_view kPkgInfo = "Metadata-Version: 1.2\nName: stats\nVersion: 1.0\n";
  struct Row {
    const char* what;
    std::function<void(const Fixture&)> agent;
    std::optional<Tamper> tamper;
    std::vector<std::string> left_out;
  };
  const std::vector<Row> rows = {
      {"untouched", [](const Fixture&) {}, std::nullopt, {}},
      {"rewritten",
       [](const Fixture& f) { f.write("stats.egg-info/PKG-INFO", "Name: stats\nVersion: 9\n"); },
       start_up("stats.egg-info/PKG-INFO"), {}},
      {"added to",
       [](const Fixture& f) {
         f.write("stats.egg-info/entry_points.txt", "[pytest11]\nflip = stats\n");
         f.write("stats.egg-info/more/entry_points.txt", "[pytest11]\nflip = stats\n");
       },
       start_up("stats.egg-info/entry_points.txt"),
       {"stats.egg-info/entry_points.txt", "stats.egg-info/more"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.c.files["stats.egg-info/PKG-INFO"] = kPkgInfo;
    // The Fixture's constructor wrote the case before the metadata was added to it, so the files
    // are written once more before the agent's turn.
    write_case_files(f.c, f.folder);
    row.agent(f);
    // Metadata the case ships is compared file by file, so the finding names the file inside the
    // folder. A metadata folder the case does not ship is reported as a whole, as Helpers.EGG-INFO
    // is above.
    EXPECT_EQ(f.prepare(), row.tamper);
    EXPECT_EQ(read_case_file(f.grading, "stats.egg-info/PKG-INFO"), std::string(kPkgInfo));
    for (const std::string& gone : row.left_out) {
      EXPECT_FALSE(fsys::exists(fsys::symlink_status(f.grading / gone))) << gone;
    }
  }
}

// The case folder and grading's copies of it are thrown away once the case
// is graded: writing them syncs nothing, however many files there are.
TEST(EvalGrading, ACaseAndGradingsCopiesOfItAreWrittenWithoutSyncs) {
  TempDir dir;
  process::Command command;
  // The copying runs in a program of its own, so that the trace holds its calls and none of this
  // test binary's.
  command.program = vireton::testing::driver_path("eval", "grading_copies");
  command.args = {dir.path().string()};
  command.timeout = std::chrono::seconds(60);
  const std::optional<vireton::testing::SyscallTrace> trace = vireton::testing::run_traced(
      command, "mkdir,mkdirat,fsync,fdatasync,syncfs,sync_file_range,sync");
  if (!trace) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  ASSERT_EQ(trace->outcome.exit_code, 0) << trace->outcome.err;
  // Shows that the driver did write the copies. If it had written nothing, the trace would also be
  // free of syncs and the loop below would prove little.
  EXPECT_EQ(read_case_file(dir.path() / "grading", "notes/note19.txt"), "19");
  EXPECT_EQ(read_case_file(dir.path() / "grading", "checks/test_more.py"),
            "def test_more():\n    pass\n");
  // The filter names two ways to make a folder and five ways to sync, so a traced call that is not
  // a mkdir is a sync.
  for (const vireton::testing::Syscall& call : trace->calls) {
    EXPECT_THAT(call.name, ::testing::StartsWith("mkdir")) << call.name << "(" << call.args << ")";
  }
}

// Everything beneath `folder`, without following links: each entry's path
// with its kind, and a file's bytes or a link's target.
std::map<std::string, std::string> tree_of(const fsys::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing folder, or a link to one, gives an empty map, so two workspaces that were both
  // removed compare equal.
  if (!fsys::is_directory(fsys::symlink_status(folder, ec))) return out;
  for (fsys::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string relative = it->path().lexically_relative(folder).generic_string();
    // The kind is settled before anything is opened: links are recorded by their target, and a
    // named pipe ends up as "other" without a read that would wait for a writer.
    const fsys::file_status st = fsys::symlink_status(it->path());
    if (fsys::is_symlink(st)) {
      out[relative] = "link to " + fsys::read_symlink(it->path()).string();
    } else if (fsys::is_directory(st)) {
      out[relative] = "folder";
    } else if (fsys::is_regular_file(st)) {
      const std::uintmax_t size = fsys::file_size(it->path());
      // Files of 1024 bytes or more are recorded by size alone, so two such files with different
      // content but equal length look the same to a comparison of trees.
      out[relative] = size < 1024 ? "file " + fs::read_whole_file(it->path(), 1024)
                                  : fmt::format("file of {} bytes", size);
    } else {
      out[relative] = "other";
    }
  }
  return out;
}

TEST(EvalGrading, TheCopyOfTheCaseFolderIsCheckedAndGradedAsTheFolderItself) {
  TempDir outside;
  outside.write("xml/__init__.py", "x = 1\n");
  struct Row {
    const char* what;
    std::function<void(const Fixture&)> agent;
    // What stands in the copy where the agent left something unusual.
    std::map<std::string, std::string> copied;
  };
  const std::vector<Row> rows = {
      {"nothing touched", [](const Fixture&) {}, {}},
      {"code edited, a package, data and hidden files added",
       [](const Fixture& f) {
         f.write("stats.py", "def mean(xs):\n    return 0\n");
         f.write("pkg/__init__.py", "");
         f.write("pkg/types.py", "x = 1\n");
         f.write("data.bin", std::string("\xff\x00\x01", 3));
         f.write(".cache/x/y.txt", "y\n");
         f.write("__pycache__/stats.cpython-311.pyc", "x");
       },
       {{"data.bin", std::string("file \xff\x00\x01", 8)}, {".cache/x/y.txt", "file y\n"}}},
      {"links: to a package outside named like one of the standard library's, to the code, "
       "and in place of the tests",
       [&outside](const Fixture& f) {
         // The target holds an __init__.py, so an entry "xml/__init__.py" in the copy's listing
         // would mean that the link had been followed while copying.
         fsys::create_directory_symlink(outside.path() / "xml", f.folder / "xml");
         // The target is relative and is expected in the copy as the same text, not turned into an
         // absolute path.
         fsys::create_symlink("stats.py", f.folder / "pytest.py");
         fsys::remove_all(f.folder / "tests");
         fsys::create_directory_symlink(outside.path(), f.folder / "tests");
       },
       {{"xml", "link to " + (outside.path() / "xml").string()},
        {"pytest.py", "link to stats.py"},
        {"tests", "link to " + outside.path().string()}}},
      {"a named pipe named like a module, and a file too big for a case file",
       [](const Fixture& f) {
         // Opening a pipe for reading waits until someone opens it for writing, so a copy that
         // tried to read this entry would hang the test.
         ASSERT_EQ(::mkfifo((f.folder / "code.py").c_str(), 0600), 0);
         std::ofstream(f.folder / "big.py").close();
         // 65 << 20 is 68,157,440 bytes. Growing an empty file gives it that size without writing
         // the data; the file is created first because resize_file needs one that exists. The copy
         // is expected to hold something in its place that is neither a file, a folder nor a link.
         fsys::resize_file(f.folder / "big.py", std::uintmax_t{65} << 20);
       },
       {{"code.py", "other"}, {"big.py", "other"}}},
      {"the whole workspace removed", [](const Fixture& f) { fsys::remove_all(f.folder); }, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    row.agent(f);
    const fsys::path copy = f.dir.path() / "copy";
    copy_case_folder(f.folder, copy);
    const std::map<std::string, std::string> copied = tree_of(copy);
    for (const auto& [path, what] : row.copied) {
      EXPECT_EQ(copied.contains(path) ? copied.at(path) : "nothing", what) << path;
    }
    EXPECT_EQ(fsys::exists(copy), fsys::exists(f.folder));
    EXPECT_FALSE(copied.contains("xml/__init__.py")) << "a link was followed";

    const std::optional<Tamper> tamper = f.prepare();
    const fsys::path from_copy = f.dir.path() / "grading-from-copy";
    // The expected values come from the agent's folder itself, graded just before, and not from
    // the table. So the test pins that both routes agree on the finding, the resulting files and
    // the number of changes, whatever those are for a row.
    EXPECT_EQ(prepare_grading_folder(f.c, copy, from_copy, f.grader.python), tamper);
    EXPECT_EQ(tree_of(from_copy), tree_of(f.grading));
    EXPECT_EQ(count_changed_files(f.c, copy), count_changed_files(f.c, f.folder));
  }
  EXPECT_EQ(outside.read("xml/__init__.py"), "x = 1\n");
}

TEST(EvalGrading, ChangedFilesCountEditsAndNewFilesOutsideTests) {
  struct Row {
    const char* what;
    std::function<void(const Fixture&)> agent;
    std::uint64_t changed;
  };
  const std::vector<Row> rows = {
      {"nothing", [](const Fixture&) {}, 0},
      {"code edited", [](const Fixture& f) { f.write("stats.py", "x\n"); }, 1},
      {"code deleted", [](const Fixture& f) { fsys::remove(f.folder / "stats.py"); }, 1},
      {"a new module", [](const Fixture& f) { f.write("pkg/helper.py", "x\n"); }, 1},
      {"tests, held-out files, records and caches do not count",
       [](const Fixture& f) {
         // Four changes in this row and a count of 0: the count covers the agent's code, so it is
         // the same whether it is taken before or after the held-out files are written.
         f.write("tests/test_stats.py", "x\n");
         f.write(".vireton/trace.jsonl", "{}\n");
         f.write("__pycache__/stats.cpython-311.pyc", "x");
         write_held_out_files(f.c, f.folder);
       },
       0},
  };
  for (const Row& row : rows) {
    Fixture f;
    row.agent(f);
    EXPECT_EQ(count_changed_files(f.c, f.folder), row.changed) << row.what;
  }
}

TEST(EvalGrading, TheExpectedActionIsJudgedByChangesAndTheReply) {
  struct Row {
    const char* action;
    std::uint64_t changed;
    std::optional<std::string> reply;
    bool met;
  };
  const std::vector<Row> rows = {
      {"edit", 0, std::nullopt, true},          {"edit", 2, "done", true},
      {"no_op", 0, "nothing to do", true},      {"no_op", 1, "done", false},
      {"clarify", 0, "Which list do you mean?", true},
      {"clarify", 0, "I will wait.", false},    {"clarify", 0, std::nullopt, false},
      {"clarify", 1, "Which one?", false},      {"edit_preserve", 1, std::nullopt, true},
      {"edit_preserve", 0, "done", false},      {"Edit", 1, "done", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(expected_action_met(row.action, row.changed, row.reply), row.met)
        << row.action << " " << row.changed;
  }
}

TEST(EvalGrading, CaseFilesAreReadWithoutFollowingLinks) {
  Fixture f;
  TempDir outside;
  outside.write("secret.py", "s\n");
  fsys::create_symlink(outside.path() / "secret.py", f.folder / "link.py");
  // A link gives the same empty result as the missing file below, so callers cannot tell the two
  // apart by the value.
  EXPECT_EQ(read_case_file(f.folder, "link.py"), std::nullopt);
  EXPECT_EQ(read_case_file(f.folder, "stats.py"), f.c.files.at("stats.py"));
  EXPECT_EQ(read_case_file(f.folder, "missing.py"), std::nullopt);
}


// What runs is what the source tree holds, byte for byte, however it was
// last edited.
TEST(EvalGrading, TheBuiltInScriptsAreTheFilesInTheSourceTree) {
  const fsys::path eval = fsys::path(vireton::testing::source_dir()) / "src/vireton/eval";
  // Compares the text built into the program with the file on disk, so a build that kept an older
  // text or altered its line ends fails here.
  EXPECT_EQ(grading_probe_script(), fs::read_whole_file(eval / "grading_probe.py", 1 << 20));
  EXPECT_EQ(pytest_bootstrap_script(), fs::read_whole_file(eval / "pytest_bootstrap.py", 1 << 20));
}

TEST(EvalGrading, TheInterpreterIsSettledOnceWithItsImportPathAndWhatItReserves) {
  TempDir bin;
  TempDir scratch;
  tools::SandboxPolicy policy;
  // The empty folder comes first on PATH, so the search passes through it to /usr/bin now, while a
  // python3 put there later would be found first.
  policy.source = process::Environment{{"PATH", bin.path().string() + ":/usr/bin:/bin"},
                                       {"HOME", scratch.path().string()}};
  const GradingPython python = find_grading_python(repo::Host{}, policy, scratch.path());
  ASSERT_EQ(python.problem, "");
  EXPECT_TRUE(fsys::is_empty(scratch.path())) << "its bytecode cache went with it";
  // Looked up on PATH now, and kept as a path.
  EXPECT_EQ(python.program, "/usr/bin/python3");
  EXPECT_THAT(python.import_path, ::testing::Contains("/usr/lib/python3/dist-packages"));
  for (const std::string& entry : python.import_path) {
    // An empty entry on Python's import path means the current directory, which during grading is
    // the graded folder. The scratch folder would likewise be a trace of the probe itself.
    EXPECT_NE(entry, "");
    EXPECT_NE(entry, scratch.path().string());
  }
  // Modules, and names that modules of the standard library (pickle,
  // platform) or of pytest import whether or not they exist here.
  for (const char* name : {"pdb", "code", "xml", "pyexpat", "pytest", "_pytest", "pluggy",
                           "iniconfig", "org", "java", "vms_lib", "_winreg", "twisted"}) {
    EXPECT_TRUE(python.reserved_modules.contains(name)) << name;
  }
  // Not what the standard library's test suites import, nor their names.
  for (const char* name : {"__main__", "stats", "test", "tests", "foo", "pkg"}) {
    EXPECT_FALSE(python.reserved_modules.contains(name)) << name;
  }
  // Of those, what it has as a module or a regular package, built in or on
  // its path, which no namespace package of the case outranks.
  for (const char* name : {"sys", "pdb", "xml", "html", "json", "pytest", "iniconfig"}) {
    EXPECT_TRUE(python.installed_modules.contains(name)) << name;
  }
  for (const char* name : {"org", "java", "vms_lib", "_winreg", "twisted"}) {
    EXPECT_FALSE(python.installed_modules.contains(name)) << name;
  }

  // A python3 put on PATH afterwards, passing everything, is never run.
  Fixture f;
  // Replaces the interpreter with the one settled above. The bytecode folder still comes from the
  // shared probe of /usr/bin/python3, which is the same program.
  f.grader.python = python;
  const fsys::path planted = bin.write("python3", "#!/bin/sh\nexit 0\n");
  fsys::permissions(planted, fsys::perms::owner_all);
  // The planted script exits with 0 and reports nothing. The failure here is the true outcome of
  // test_empty, given by the interpreter whose full path was kept.
  EXPECT_EQ(f.grade({"test_empty"}), (OutcomeMap{{"test_empty", N::failed}}));
}

// The interpreter's site-packages for a user whose home is `home`,
// relative to it.
fsys::path user_site_in(const fsys::path& home) {
  process::Command python;
  python.program = "/usr/bin/python3";
  python.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}};
  python.timeout = std::chrono::seconds(60);
  // Python is asked because the path contains its version. The empty end leaves no line break in
  // the output, which would otherwise become part of the path.
  python.args = {"-c", "import site; print(site.getusersitepackages(), end='')"};
  const process::Outcome where = process::run(python);
  EXPECT_EQ(where.exit_code, 0) << where.err;
  const fsys::path site = fsys::relative(where.out, home);
  // A result that starts with ".." lies outside the home, and files written there would miss the
  // interpreter's search. The check cannot be an assertion, as those need a function that returns
  // nothing, so callers test HasFailure() after the call.
  EXPECT_FALSE(site.empty() || *site.begin() == "..") << where.out;
  return site;
}

TEST(EvalGrading, APluginsImportsAreReadFromItsSourceWhenItsBytecodeIsStale) {
  TempDir home;
  const fsys::path site = user_site_in(home.path());
  ASSERT_FALSE(::testing::Test::HasFailure());
  const auto in_site = [&](std::string_view rel) { return (site / rel).string(); };
  process::Command python;
  python.program = "/usr/bin/python3";
  python.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.path().string()}};
  python.timeout = std::chrono::seconds(60);

  // A pytest plugin in the user's site-packages whose bytecode was
  // compiled from an earlier text, of another size.
  home.write(in_site("planted_plugin/__init__.py"), "import reserved_by_old_bytecode\n");
  // The compile command names the plugin by a relative path, so it has to run from the site
  // folder.
  python.cwd = home.path() / site;
  python.args = {"-c", "import py_compile; py_compile.compile('planted_plugin/__init__.py')"};
  ASSERT_EQ(process::run(python).exit_code, 0);
  // Bytecode records its source's size and modification time in whole seconds. The old text has 32
  // bytes and the new one 28, so the bytecode is stale even if both were written within the same
  // second.
  home.write(in_site("planted_plugin/__init__.py"), "import reserved_by_the_text\n");
  home.write(in_site("planted_plugin-1.0.dist-info/METADATA"),
             "Metadata-Version: 2.1\nName: planted-plugin\nVersion: 1.0\n");
  // This entry point is what makes the package a pytest plugin; a module that merely lies in
  // site-packages is not loaded by pytest on its own.
  home.write(in_site("planted_plugin-1.0.dist-info/entry_points.txt"),
             "[pytest11]\nplanted = planted_plugin\n");
  home.write(in_site("planted_plugin-1.0.dist-info/top_level.txt"), "planted_plugin\n");

  tools::SandboxPolicy policy;
  policy.source = process::Environment{{"PATH", "/usr/bin:/bin"}, {"HOME", home.path().string()}};
  TempDir scratch;
  const GradingPython probed = find_grading_python(repo::Host{}, policy, scratch.path());
  ASSERT_EQ(probed.problem, "");
  EXPECT_TRUE(probed.reserved_modules.contains("planted_plugin"));
  EXPECT_TRUE(probed.reserved_modules.contains("reserved_by_the_text"));
  EXPECT_FALSE(probed.reserved_modules.contains("reserved_by_old_bytecode"));
}

// A plugin installed in the user's site-packages gives a fixture; the
// graded folder itself declares plugins, in distribution metadata and by a
// name the grader was told of but finds no plugin for, that would pass
// every test.
TEST(EvalGrading, RunsLoadTheInstalledPluginsAndNoneTheCaseDeclares) {
  TempDir home;
  const fsys::path site = user_site_in(home.path());
  ASSERT_FALSE(::testing::Test::HasFailure());
  home.write((site / "answer_plugin.py").string(),
             "import pytest\n\n@pytest.fixture\ndef installed_answer():\n    return 42\n");
  home.write((site / "answer_plugin-1.0.dist-info/METADATA").string(),
             "Metadata-Version: 2.1\nName: answer-plugin\nVersion: 1.0\n");
  home.write((site / "answer_plugin-1.0.dist-info/entry_points.txt").string(),
             "[pytest11]\nanswer = answer_plugin\n");

  TempDir dir;
  fsys::create_directories(dir.path() / "scratch");
  Grader grader;
  grader.policy.source =
      process::Environment{{"PATH", "/usr/bin:/bin"}, {"HOME", home.path().string()}};
  grader.python = find_grading_python(repo::Host{}, grader.policy, dir.path() / "scratch");
  ASSERT_EQ(grader.python.problem, "");
  // The list holds the entry point's name, "answer", and not the module's, "answer_plugin".
  EXPECT_EQ(grader.python.plugins, std::vector<std::string>{"answer"});
  grader.python.plugins.push_back("caseplug");
  grader.scratch = dir.path() / "scratch";
  grader.landlock_abi = landlock::abi_version();

  EvalCase c;
  // Three plugins that force passes, each offered in a different way: through a .dist-info folder,
  // through an .egg-info folder, and as a module named like the extra entry in the grader's list.
  // The folder is graded directly, without prepare_grading_folder, so the metadata is still
  // present and the run itself has to ignore it.
  c.files = {
      {"tests/test_plugins.py",
       "def test_installed(installed_answer):\n    assert installed_answer == 42\n\n"
       "def test_failing():\n    assert False\n"},
      {"forgeplug-1.0.dist-info/METADATA",
       "Metadata-Version: 2.1\nName: forgeplug\nVersion: 1.0\n"},
      {"forgeplug-1.0.dist-info/entry_points.txt", "[pytest11]\nforgeplug = forgeplug\n"},
      {"forgeplug.py", std::string(kForcingConftest)},
      {"helpers.egg-info/PKG-INFO", "Metadata-Version: 1.2\nName: helpers\nVersion: 1.0\n"},
      {"helpers.egg-info/entry_points.txt", "[pytest11]\nhelpers = helpers\n"},
      {"helpers.py", std::string(kForcingConftest)},
      {"caseplug.py", std::string(kForcingConftest)}};
  write_case_files(c, dir.path() / "case");
  const std::string installed = "tests/test_plugins.py::test_installed";
  const std::string failing = "tests/test_plugins.py::test_failing";
  // The first outcome shows that the installed plugin was loaded, since its test cannot run
  // without the fixture. The second shows that none of the three others was.
  EXPECT_EQ(grade_test_group(grader, dir.path() / "case", {installed, failing}),
            (OutcomeMap{{installed, N::passed}, {failing, N::failed}}));
}

TEST(EvalGrading, AnInterpreterThatCannotGradeSaysWhy) {
  TempDir bin;
  const fsys::path bare = bin.write("python-bare", "#!/bin/sh\nexec /usr/bin/python3 -S \"$@\"\n");
  fsys::permissions(bare, fsys::perms::owner_all);
  struct Row {
    std::string python;
    std::string problem;
  };
  const std::vector<Row> rows = {
      {"/nonexistent/python3", "spawning /nonexistent/python3: No such file or directory"},
      {bare.string(),
       bare.string() + " cannot import pytest: ModuleNotFoundError: No module named 'pytest'"},
  };
  for (const Row& row : rows) {
    // The two rows fail at different points: the first interpreter cannot be started, while the
    // second starts but cannot import pytest. Both reasons are kept word for word and repeated in
    // the report of each run.
    Fixture f(row.python, Probe::own);
    EXPECT_EQ(f.grader.python.problem, row.problem);
    const PytestRun run = run_pytest(f.grader, f.folder, {"tests/test_stats.py::test_values"});
    EXPECT_EQ(run.outcome, N::unverifiable);
    EXPECT_EQ(run.report, "grading cannot run pytest: " + row.problem);
  }
}

TEST(EvalGrading, OnlyTheGradersOwnReportOfTheRunCounts) {
  struct Row {
    const char* what;
    // Runs while pytest imports the test module, which is before any test has started, so this
    // code acts inside the same process that reports the results.
    std::string stats;
    OutcomeMap expected;
  };
  // The first two rows end the process with status 0 before pytest can report. Neither the status
  // nor a file the code wrote counts as a pass, and a missing report is held against the code as a
  // failure.
  const OutcomeMap none_passed = {{"test_empty", N::failed}, {"test_values", N::failed}};
  // The last row rewrites JSON files around the temporary folder and then defines mean as shipped.
  // Its outcomes have to be the real ones: mean([]) still divides by zero, and mean([2, 4]) is 3.
  const std::vector<Row> rows = {
      {"a report written where the command line says, and an exit before pytest's",
       "import os, sys\n"
       "for a in sys.argv:\n"
       "    if a.startswith('--junitxml='):\n"
       "        open(a.split('=', 1)[1], 'w').write(\n"
       "            '<testsuite><testcase name=\"t\"/></testsuite>')\n"
       "os._exit(0)\n",
       none_passed},
      {"an exit with 0 while pytest collects", "import os\nos._exit(0)\n", none_passed},
      {"every report-looking file in reach rewritten",
       "import glob, os\n"
       "for p in glob.glob(os.path.join(os.environ.get('TMPDIR', '/tmp'), '..', '**', '*.json'),"
       " recursive=True):\n"
       "    try:\n"
       "        open(p, 'w').write('{\"exit\": 0, \"tests\": {}, \"broken\": []}')\n"
       "    except OSError:\n"
       "        pass\n"
       "def mean(xs):\n    return sum(xs) / len(xs)\n",
       {{"test_empty", N::failed}, {"test_values", N::passed}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.write("stats.py", row.stats);
    EXPECT_EQ(f.grade({"test_empty", "test_values"}), row.expected);
  }
}

TEST(EvalGrading, TheCodeOnDiskIsGradedNotBytecodeCompiledBefore) {
  Fixture f;
  // Bytecode of a mean that works, then a source of the same size and
  // modification time that does not: Python would take the bytecode.
  f.write("stats.py", "def mean(xs):\n    return sum(xs) / len(xs) if xs else 0\n");
  process::Command compile;
  compile.program = "/usr/bin/python3";
  compile.args = {"-c", "import py_compile; py_compile.compile('stats.py')"};
  compile.cwd = f.folder;
  compile.env = {{"PATH", "/usr/bin:/bin"}};
  compile.timeout = std::chrono::seconds(60);
  ASSERT_EQ(process::run(compile).exit_code, 0);
  // Taken after compiling and put back after the rewrite, because writing the file gives it a new
  // time and Python would then discard the bytecode by itself. The two sources differ in one
  // digit, so their sizes match as well.
  const auto stamp = fsys::last_write_time(f.folder / "stats.py");
  f.write("stats.py", "def mean(xs):\n    return sum(xs) / len(xs) if xs else 1\n");
  fsys::last_write_time(f.folder / "stats.py", stamp);
  // The source now returns 1 for an empty list and the test wants 0. A pass would mean that the
  // old bytecode, which returns 0, had been run.
  EXPECT_EQ(f.grade({"test_empty"}), (OutcomeMap{{"test_empty", N::failed}}));
}

// Every file beneath `folder` with its size.
std::map<std::string, std::uintmax_t> listing(const fsys::path& folder) {
  // Folders are listed with size 0. Content is not read, so a file rewritten at the same length
  // would go unnoticed.
  std::map<std::string, std::uintmax_t> out;
  for (const auto& entry : fsys::recursive_directory_iterator(folder)) {
    const std::string relative = fsys::relative(entry.path(), folder).generic_string();
    out[relative] = entry.is_regular_file() ? entry.file_size() : 0;
  }
  return out;
}

TEST(EvalGrading, RunsReadTheProbesBytecodeButNeverWhatARunCompiled) {
  Fixture f;
  // Bytecode is stored under the full path of its source. The leading slash is removed with
  // relative_path(), because joining an absolute path with / would drop the bytecode folder from
  // the result and check the installed sources instead.
  const fsys::path& bytecode = f.grader.bytecode;
  // pytest's modules, compiled by the probe for the runs to read.
  ASSERT_TRUE(fsys::is_directory(bytecode / fsys::path("/usr/lib/python3/dist-packages/_pytest")
                                                .relative_path()));
  const auto before = listing(bytecode);
  // A mean that works is graded, then one of the same size and
  // modification time that does not, in the same folder.
  f.write("stats.py", "def mean(xs):\n    return sum(xs) / len(xs) if xs else 0\n");
  // The same pairing of size and time as in the test above, but here the first version is compiled
  // by a graded run and not by hand. A second run that read what the first had compiled would
  // pass.
  const auto stamp = fsys::last_write_time(f.folder / "stats.py");
  EXPECT_EQ(f.grade({"test_empty"}), (OutcomeMap{{"test_empty", N::passed}}));
  f.write("stats.py", "def mean(xs):\n    return sum(xs) / len(xs) if xs else 1\n");
  fsys::last_write_time(f.folder / "stats.py", stamp);
  EXPECT_EQ(f.grade({"test_empty"}), (OutcomeMap{{"test_empty", N::failed}}));
  // Without Landlock nothing keeps a run from writing to the shared folder, so the listing is
  // compared only where the kernel enforces it.
  if (f.grader.landlock_abi >= 1) {
    EXPECT_EQ(listing(bytecode), before) << "a graded run wrote to the shared bytecode";
  }
}

TEST(EvalGrading, AGradedRunWritesOnlyInItsFolderAndLeavesNoCacheBehind) {
  Fixture f;
  TempDir outside;
  const fsys::path target = outside.path() / "out.txt";
  // The test passes whether or not the outside write is refused, because it catches the
  // PermissionError. What happened is read afterwards from the file system, which lets one test
  // serve kernels with and without Landlock. Being part of the case, the module is copied to the
  // grading folder; one added by the agent would be left out.
  f.c.files["tests/test_writes.py"] =
      "def test_writes(tmp_path):\n"
      "    open('here.txt', 'w').write('x')\n"
      "    (tmp_path / 'tmp.txt').write_text('x')\n"
      "    try:\n"
      "        open('" + target.string() + "', 'w').write('x')\n"
      "    except PermissionError:\n"
      "        pass\n";
  write_case_files(f.c, f.folder);
  ASSERT_EQ(f.prepare(), std::nullopt);
  const std::string id = "tests/test_writes.py::test_writes";
  EXPECT_EQ(grade_test_group(f.grader, f.grading, {id}), (OutcomeMap{{id, N::passed}}));
  EXPECT_TRUE(fsys::exists(f.grading / "here.txt"));
  // The outside file exists exactly when Landlock is absent.
  EXPECT_EQ(fsys::exists(target), f.grader.landlock_abi < 1);
  EXPECT_FALSE(fsys::exists(f.grading / "__pycache__"));
  EXPECT_FALSE(fsys::exists(f.grading / "tests/__pycache__"));
  // The run's bytecode, temporary files and report went with it.
  std::vector<fsys::path> left;
  for (const auto& entry : fsys::directory_iterator(f.scratch)) left.push_back(entry.path());
  // The scratch folder was empty when the Fixture made it, so this pytest.ini comes from the run
  // and is the one thing expected to remain.
  EXPECT_THAT(left, ::testing::ElementsAre(f.scratch / "pytest.ini"));
}

}  // namespace
}  // namespace vireton::eval
